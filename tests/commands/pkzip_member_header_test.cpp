// The headers that pkzip writes for a new member, byte for byte. The expected bytes are laid out
// field by field as PKWARE's APPNOTE (4.3.7 local header, 4.3.12 central header, 4.5.3 ZIP64
// field) orders them; unzip -t accepts archives made of them (tests/e2e/test_pkzip.py).
#include <gtest/gtest.h>

#include <string>

#include "pkzip/format/member_header.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/updating/new_member.h"

namespace pkzip {
namespace {

// Hex digits, spaces between fields ignored.
std::string bytes_of(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

NewMember member_of_size(uint64_t size) {
  NewMember member;
  member.name = "Q7ZK03LB.TXT";
  member.modified = {0x6b3c, 0x5a97};
  member.crc = 0xCBF43926;
  member.size = size;
  member.deflated = "DEFLATED";
  member.external_attributes = 0x21;  // archive, read-only
  return member;
}

// The fields both headers share, after "version needed": flags, method 8, time, date, CRC.
const std::string kShared = "0000 0800 3c6b 975a 2639f4cb ";
const std::string kName = "51375a4b30334c422e545854 ";

struct HeaderCase {
  const char* what;
  uint64_t size;
  uint64_t local_offset;
  std::string local;    // the local header, without the member's data
  std::string central;
};

TEST(MemberHeaders, AreTheFieldsOfTheFormatInItsOrder) {
  const HeaderCase cases[] = {
      {"small member", 9, 1234,
       // signature, version 2.0, shared, sizes 8 and 9, name length 12, no extra, name
       "504b0304 1400 " + kShared + "08000000 09000000 0c00 0000 " + kName,
       // signature, made by 2.0 on MS-DOS, version 2.0, shared, sizes, name and extra lengths,
       // comment, disk, internal attributes, external 0x21, offset 1234, name
       "504b0102 1400 1400 " + kShared + "08000000 09000000 0c00 0000 0000 0000 0000 21000000 " +
           "d2040000 " + kName},
      {"offset past 4 GiB: only the offset goes to the ZIP64 field", 9, 0x100000000, "",
       "504b0102 2d00 2d00 " + kShared + "08000000 09000000 0c00 0c00 0000 0000 0000 21000000 " +
           "ffffffff " + kName + "0100 0800 0000000001000000"},
      {"size past 4 GiB: the local field holds both sizes, the central one only the wide one",
       0x123456789, 77,
       "504b0304 2d00 " + kShared + "ffffffff ffffffff 0c00 1400 " + kName +
           "0100 1000 8967452301000000 0800000000000000",
       "504b0102 2d00 2d00 " + kShared + "08000000 ffffffff 0c00 0c00 0000 0000 0000 21000000 " +
           "4d000000 " + kName + "0100 0800 8967452301000000"},
      {"size and offset past 4 GiB: the central field holds the size, then the offset",
       0x123456789, 0x100000000, "",
       "504b0102 2d00 2d00 " + kShared + "08000000 ffffffff 0c00 1400 0000 0000 0000 21000000 " +
           "ffffffff " + kName + "0100 1000 8967452301000000 0000000001000000"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewMember member = member_of_size(c.size);
    if (!c.local.empty()) {
      EXPECT_EQ(local_record(member), bytes_of(c.local) + "DEFLATED");
    }
    EXPECT_EQ(central_header(member, c.local_offset), bytes_of(c.central));
  }
}

TEST(MemberHeaders, LocalAndCentralTellTheSharedFieldsAlike) {
  MemberHeader header;
  header.version_needed = 20;
  header.flags = kFlagUtf8;
  header.method = kMethodStored;
  header.time = 0x1234;
  header.date = 0x5678;
  header.crc = 0x01020304;
  header.compressed_size = 5;
  header.size = 6;
  header.name = "A.TXT";
  const std::string extra = bytes_of("5455 0100 01");  // the header holds a view of it
  header.extra = extra;
  header.version_made_by = 0x031e;  // Unix, 3.0: written in the central header only
  header.external_attributes = 0x81a40000;
  header.local_offset = 99;
  std::string local;
  std::string central;
  append_member_header(local, header, HeaderKind::Local);
  append_member_header(central, header, HeaderKind::Central);
  // The local header is the central one without "made by" and the five fields before the name.
  ASSERT_EQ(local.size(), kLocalHeaderSize + 5 + 5);
  ASSERT_EQ(central.size(), kCentralHeaderSize + 5 + 5);
  EXPECT_EQ(local.substr(0, 4), bytes_of("504b0304"));
  EXPECT_EQ(central.substr(0, 6), bytes_of("504b0102 1e03"));
  EXPECT_EQ(central.substr(6, 26), local.substr(4, 26));
  EXPECT_EQ(central.substr(32, 14), bytes_of("0000 0000 0000 0000a481 63000000"));
  EXPECT_EQ(central.substr(46), local.substr(30));
}

}  // namespace
}  // namespace pkzip
