// The pieces of the ZIP format that pkzip reads and writes: extra fields, DOS dates, end records.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "pkzip/format/extra_fields.h"
#include "pkzip/format/zip_format.h"
#include "pkzip/reading/end_records.h"
#include "pkzip/updating/new_member.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace std::string_literals;
using namespace pkzip::testing;

std::string field(uint16_t id, const std::string& data) {
  std::string out;
  ByteWriter w(out);
  w.u16(id);
  w.u16(static_cast<uint16_t>(data.size()));
  w.bytes(data);
  return out;
}

std::string le64(uint64_t value) {
  std::string out;
  ByteWriter(out).u64(value);
  return out;
}

struct ExtraCase {
  const char* what;
  std::string block;
  bool sound;
};

TEST(ExtraFields, BlocksAreSoundOrNot) {
  // APPNOTE 4.5: fields of id, length and data; the padding rule is what writers that align
  // members do (zero bytes shorter than a field header).
  const ExtraCase cases[] = {
      {"empty", "", true},
      {"one field", field(0x5455, "\x03\x01\x02\x03\x04"), true},
      {"an empty field", field(0xFFFF, ""), true},
      {"zero padding of 1 to 3 bytes", field(0x5455, "\x01\x01\x02\x03\x04") + "\0\0\0"s, true},
      {"padding that is not zero", field(0x5455, "\x01\x01\x02\x03\x04") + "\0\xff"s, false},
      {"a length past the block", field(0x5455, "\x01\x01\x02\x03\x04").substr(0, 6), false},
      {"a custom field twice", field(0x0929, "a") + field(0x0929, "b"), true},
      {"ZIP64 twice", field(0x0001, le64(1)) + field(0x0001, le64(2)), false},
      {"Unicode path twice", field(0x7075, "x") + field(0x7075, "y"), false},
      {"extended timestamp twice",
       field(0x5455, "\x01\x01\x02\x03\x04") + field(0x5455, "\x01\x01\x02\x03\x04"), false},
  };
  for (const ExtraCase& c : cases) {
    std::vector<ExtraField> fields;
    EXPECT_EQ(!split_extra_fields(c.block, fields).has_value(), c.sound) << c.what;
  }
}

TEST(ExtraFields, Zip64FieldGivesOnlyTheValuesItsHeaderLeavesToIt) {
  // APPNOTE 4.5.3: in the order size, compressed size, offset, disk; only those whose header
  // field is all ones.
  std::vector<ExtraField> fields;
  std::string block = field(0x0001, le64(5'000'000'000) + le64(7'000'000'000));
  ASSERT_FALSE(split_extra_fields(block, fields));
  Zip64Values values;
  values.size = 10;
  values.compressed_size = kMax32;
  values.local_offset = kMax32;
  ASSERT_FALSE(apply_zip64_field(fields, true, values));
  EXPECT_EQ(values.size, 10u);
  EXPECT_EQ(values.compressed_size, 5'000'000'000u);
  EXPECT_EQ(values.local_offset, 7'000'000'000u);
  EXPECT_EQ(values.offset_position, 4u + 8u);

  Zip64Values too_many;
  too_many.size = too_many.compressed_size = too_many.local_offset = kMax32;
  EXPECT_TRUE(apply_zip64_field(fields, true, too_many).has_value());

  std::vector<ExtraField> none;
  Zip64Values missing;
  missing.size = kMax32;
  EXPECT_TRUE(apply_zip64_field(none, false, missing).has_value());
}

TEST(ExtraFields, UnicodeFieldMustBelongToItsHeader) {
  // Info-ZIP's Unicode path field: version 1, CRC-32 of the header's name, the UTF-8 name.
  std::string name = "caf\x82.txt";
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(name.data()), 8));
  std::string data = "\x01"s;
  ByteWriter(data).u32(crc);
  data += "caf\xc3\xa9.txt";
  ExtraField good{0x7075, data, 4};
  std::string_view utf8;
  ASSERT_FALSE(unicode_field_text(good, name, utf8));
  EXPECT_EQ(utf8, "caf\xc3\xa9.txt");
  EXPECT_TRUE(unicode_field_text(good, "other.txt", utf8).has_value());
  std::string version2 = data;
  version2[0] = 2;
  EXPECT_TRUE(unicode_field_text(ExtraField{0x7075, version2, 4}, name, utf8).has_value());
}

struct DateCase {
  int year, month, day, hour, minute, second;
  uint16_t date, time;
};

TEST(DosDate, FromLocalTime) {
  // The date and time words as Python's zipfile writes them for the same local time (with
  // strict_timestamps=False for the years outside 1980-2107, which it moves to the nearest end
  // of that range as pkzip does); zipfile reads each back as the time rounded down to even
  // seconds.
  const DateCase cases[] = {
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {1980, 1, 1, 0, 0, 1, 0x0021, 0x0000},  // odd seconds round down
      {1999, 12, 31, 23, 59, 58, 0x279F, 0xBF7D},
      {2000, 1, 1, 0, 0, 0, 0x2821, 0x0000},
      {2024, 2, 29, 23, 59, 59, 0x585D, 0xBF7D},
      {2038, 1, 19, 3, 14, 7, 0x7433, 0x19C3},
      {2107, 12, 31, 12, 30, 1, 0xFF9F, 0x63C0},
      {2107, 12, 31, 23, 59, 59, 0xFF9F, 0xBF7D},
      {1979, 12, 31, 23, 59, 59, 0x0021, 0x0000},  // before DOS's epoch: its first moment
      {1970, 6, 1, 10, 0, 0, 0x0021, 0x0000},
      {2150, 1, 1, 0, 0, 0, 0xFF9F, 0xBF7D},  // after its end: its last moment
  };
  for (const DateCase& c : cases) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    DosDateTime dos = dos_date_time(tm);
    EXPECT_EQ(dos.date, c.date) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(dos.time, c.time) << c.hour << ":" << c.minute << ":" << c.second;
  }
}

TEST(NewMember, IsDeflatedWithItsCrcAndMadeByDos) {
  ScratchFolder scratch;
  std::string text(5000, 'a');
  NewMember member = member_of(scratch.path(), "Q7ZK03LB.TXT", text);
  EXPECT_EQ(member.size, text.size());
  EXPECT_EQ(member.crc, crc32(0, reinterpret_cast<const Bytef*>(text.data()), 5000));
  EXPECT_LT(member.deflated.size(), 100u);

  std::string header = central_header(member, 1234);
  ByteReader in(header);
  EXPECT_EQ(in.u32(), kCentralHeaderSignature);
  EXPECT_EQ(in.u16(), 20u);  // made by: high byte 0 is MS-DOS
  in.skip(2);
  EXPECT_EQ(in.u16(), 0u);
  EXPECT_EQ(in.u16(), kMethodDeflated);
  in.skip(26);
  EXPECT_EQ(in.u32(), 0x20u);  // DOS archive attribute
  EXPECT_EQ(in.u32(), 1234u);
  EXPECT_EQ(in.bytes(12), "Q7ZK03LB.TXT");
}

TEST(EndRecords, Zip64RecordsWhenAValueNeedsThem) {
  // APPNOTE 4.4.1.4: a field too small is all ones and the ZIP64 records carry the value.
  struct Case {
    uint64_t entries, offset, size;
    bool keep;
    bool zip64;
  };
  const Case cases[] = {
      {3, 100, 150, false, false},       {0xFFFE, 100, 150, false, false},
      {0xFFFF, 100, 150, false, true},   {3, 0xFFFFFFFF, 150, false, true},
      {3, 100, 0xFFFFFFFF, false, true}, {3, 100, 150, true, true},
  };
  for (const Case& c : cases) {
    std::string bytes = end_records(c.entries, c.offset, c.size, "hi", c.keep);
    EXPECT_EQ(bytes.size(), (c.zip64 ? 56u + 20u : 0u) + 22u + 2u) << c.entries;
    if (c.zip64) {
      ByteReader in(bytes);
      EXPECT_EQ(in.u32(), kZip64EndSignature);
      in.skip(20);
      EXPECT_EQ(in.u64(), c.entries);
      in.skip(8);
      EXPECT_EQ(in.u64(), c.size);
      EXPECT_EQ(in.u64(), c.offset);
      EXPECT_EQ(in.u32(), kZip64LocatorSignature);
      in.skip(4);
      EXPECT_EQ(in.u64(), c.offset + c.size);
    }
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "hi");
  }
}

TEST(ByteReader, StopsAtTheEndOfItsBuffer) {
  std::string bytes = "\x01\x02\x03";
  ByteReader in(bytes);
  EXPECT_EQ(in.u16(), 0x0201u);
  EXPECT_TRUE(in.ok());
  EXPECT_EQ(in.u32(), 0u);
  EXPECT_FALSE(in.ok());
  EXPECT_TRUE(in.bytes(1).empty());
}

}  // namespace
}  // namespace pkzip
