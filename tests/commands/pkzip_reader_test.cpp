// What pkzip refuses to update: files that are not ZIP archives, and archives that are damaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "pkzip/format/zip_format.h"
#include "pkzip/reading/archive_reader.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace std::string_literals;
using namespace pkzip::testing;

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

class Reader : public ::testing::Test {
 protected:
  // A small archive of Info-ZIP zip: a deflated and a stored member and a comment.
  std::string info_zip_archive() {
    if (!have_tool("zip")) return {};
    put(scratch_ / "a.txt", std::string(300, 'a') + "\n");
    put(scratch_ / "b.bin", random_bytes(40, 7));
    EXPECT_TRUE(shell(scratch_.path(),
                      "zip -q -X made.zip a.txt && zip -q -X -0 made.zip b.bin && "
                      "echo 'a comment' | zip -q -z made.zip"));
    return slurp(scratch_ / "made.zip");
  }

  // Tries both updates that the command lines make; gives the first failure, if any.
  std::optional<Failure> try_update(const fs::path& archive) {
    PosixFileWriter writer;
    Update add;
    add.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", "publicity"));
    auto added = update_archive(writer, archive, add);
    Update comment;
    comment.comment = "comment";
    auto commented = update_archive(writer, archive, comment);
    if (!added) return added.failure();
    if (!commented) return commented.failure();
    return std::nullopt;
  }

  ScratchFolder scratch_;
};

TEST_F(Reader, FilesThatAreNoArchivesAreRefusedUnchanged) {
  std::string archive = info_zip_archive();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"an empty file", ""},
      {"4 bytes", "PK\x03\x04"},
      {"an end record alone, cut short", "PK\x05\x06\0\0\0\0"s},
      {"random bytes", random_bytes(1000, 1)},
      {"random bytes, 100 KB", random_bytes(100'000, 2)},
      {"text", "This is not an archive.\r\n"},
  };
  if (!archive.empty()) {
    cases.push_back({"a truncated archive", archive.substr(0, archive.size() / 2)});
  }
  for (const Case& c : cases) {
    fs::path path = scratch_ / "FILE.ZIP";
    put(path, c.bytes);
    auto failure = try_update(path);
    ASSERT_TRUE(failure.has_value()) << c.what;
    EXPECT_EQ(failure->kind, FailureKind::Refused) << c.what << ": " << failure->message;
    EXPECT_EQ(slurp(path), c.bytes) << c.what;
    EXPECT_FALSE(fs::exists(journal_path(path))) << c.what;
  }
}

TEST_F(Reader, EveryTruncationOfAnArchiveIsRefused) {
  std::string archive = info_zip_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  fs::path path = scratch_ / "CUT.ZIP";
  for (size_t size = 0; size < archive.size(); ++size) {
    put(path, archive.substr(0, size));
    host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = read_archive(fd.get(), size);
    ASSERT_FALSE(read.ok()) << "cut to " << size << " bytes";
    EXPECT_EQ(read.failure().kind, FailureKind::Refused);
  }
}

// Any one changed byte: the archive is refused unchanged, or it is stamped and whatever libzip
// made of it before, it makes of it after; pkzip itself reads back what it wrote.
TEST_F(Reader, EveryChangedByteIsRefusedOrStampedSoundly) {
  std::string archive = info_zip_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  fs::path path = scratch_ / "FLIP.ZIP";
  size_t stamped = 0;
  for (size_t at = 0; at < archive.size(); ++at) {
    std::string changed = archive;
    changed[at] = static_cast<char>(changed[at] ^ 0x5A);
    put(path, changed);
    bool libzip_took_it = !libzip_view(path).error.has_value();
    auto failure = try_update(path);
    if (failure) {
      EXPECT_EQ(failure->kind, FailureKind::Refused) << at << ": " << failure->message;
      EXPECT_EQ(slurp(path), changed) << at;
      continue;
    }
    ++stamped;
    EXPECT_TRUE(raw_members(path).has_value()) << at;
    if (libzip_took_it) {
      LibzipView after = libzip_view(path);
      EXPECT_FALSE(after.error.has_value()) << at;
      EXPECT_EQ(after.comment, "comment") << at;
    }
  }
  // Bytes such as attributes and the old comment's text are free to change.
  EXPECT_GT(stamped, 0u);
}

TEST_F(Reader, BytesBetweenMembersAreRefused) {
  std::string archive = info_zip_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  // A byte before the first member shifts every offset that the directory holds.
  fs::path path = scratch_ / "JUNK.ZIP";
  put(path, "J" + archive);
  auto failure = try_update(path);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, FailureKind::Refused);
}

TEST_F(Reader, TheMemberBeforeTheDirectoryIsCheckedWhateverTheBudget) {
  std::string archive = info_zip_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  // b.bin is the last member: give its local header another name.
  size_t local = archive.rfind("PK\x03\x04"s);
  archive[local + 30] = 'X';
  fs::path path = scratch_ / "LAST.ZIP";
  put(path, archive);
  LayoutLimits no_budget;
  no_budget.read_budget = 0;
  no_budget.data_check_region = 0;
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto read = read_archive(fd.get(), archive.size(), {}, no_budget);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.failure().message.find("another name"), std::string::npos)
      << read.failure().message;
}

TEST_F(Reader, EveryLocalHeaderOfAFewMegabytesOfSmallMembersIsChecked) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  // 1,500 stored members of 1,100 bytes: their headers lie too far apart for one small read to
  // hold two, and too close for a read each to be worth it.
  put(scratch_ / "make.py",
      "import zipfile\n"
      "with zipfile.ZipFile('many.zip', 'w') as z:\n"
      "    for i in range(1500): z.writestr(f'M{i:05d}.DAT', bytes(1100))\n");
  ASSERT_TRUE(shell(scratch_.path(), "python3 make.py"));
  std::string archive = slurp(scratch_ / "many.zip");
  size_t local = archive.find("M01400.DAT");  // the first copy of a name is its local header's
  ASSERT_NE(local, std::string::npos);
  archive[local] = 'X';
  fs::path path = scratch_ / "MANY.ZIP";
  put(path, archive);
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto read = read_archive(fd.get(), archive.size(), {}, LayoutLimits{});
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.failure().message.find("another name"), std::string::npos)
      << read.failure().message;
}


// One stored member A.TXT ("a") with the given extra blocks in its local and central headers, and
// `before_directory` between its data and the directory, as the ZIP format lays them out.
std::string tiny_archive(const std::string& local_extra, const std::string& central_extra,
                         const std::string& before_directory = "", uint16_t central_time = 0x6000) {
  const std::string name = "A.TXT";
  const std::string data = "a";
  auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), 1));
  std::string out;
  ByteWriter w(out);
  w.u32(kLocalHeaderSignature);
  for (uint16_t v : {uint16_t{10}, uint16_t{0}, uint16_t{0}, uint16_t{0x6000}, uint16_t{0x5821}}) {
    w.u16(v);
  }
  w.u32(crc);
  w.u32(1);
  w.u32(1);
  w.u16(static_cast<uint16_t>(name.size()));
  w.u16(static_cast<uint16_t>(local_extra.size()));
  w.bytes(name);
  w.bytes(local_extra);
  w.bytes(data);
  w.bytes(before_directory);
  uint64_t directory = out.size();
  w.u32(kCentralHeaderSignature);
  for (uint16_t v : {uint16_t{20}, uint16_t{10}, uint16_t{0}, uint16_t{0}, central_time,
                     uint16_t{0x5821}}) {
    w.u16(v);
  }
  w.u32(crc);
  w.u32(1);
  w.u32(1);
  w.u16(static_cast<uint16_t>(name.size()));
  w.u16(static_cast<uint16_t>(central_extra.size()));
  for (int i = 0; i < 4; ++i) w.u16(0);  // comment, disk, internal attributes, external (low)
  w.u16(0);                              // external attributes (high)
  w.u32(0);
  w.bytes(name);
  w.bytes(central_extra);
  uint64_t directory_size = out.size() - directory;
  w.u32(kEndSignature);
  w.u16(0);
  w.u16(0);
  w.u16(1);
  w.u16(1);
  w.u32(static_cast<uint32_t>(directory_size));
  w.u32(static_cast<uint32_t>(directory));
  w.u16(0);
  return out;
}

std::string field(uint16_t id, const std::string& data) {
  std::string out;
  ByteWriter w(out);
  w.u16(id);
  w.u16(static_cast<uint16_t>(data.size()));
  w.bytes(data);
  return out;
}

// Info-ZIP's extended timestamp: the local one with modification and access time, the central
// one shortened to the modification time.
std::string timestamp(uint32_t mtime, bool local) {
  std::string data;
  ByteWriter w(data);
  data.push_back('\x03');
  w.u32(mtime);
  if (local) w.u32(mtime);
  return field(kTimestampExtraId, data);
}

std::string unicode_name(const std::string& header_name, const std::string& utf8) {
  std::string data;
  ByteWriter w(data);
  data.push_back('\x01');
  w.u32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(header_name.data()),
                                    static_cast<uInt>(header_name.size()))));
  w.bytes(utf8);
  return field(kUnicodePathExtraId, data);
}

TEST_F(Reader, ExtraFieldsThatOneHeaderLacksAreNoContradiction) {
  struct Case {
    const char* what;
    std::string local_extra, central_extra;
    const char* refusal;  // nothing: read and stamped
  };
  const Case cases[] = {
      // npm's yazl puts its timestamp in the central directory alone.
      {"a timestamp in the central header only", "", timestamp(946684800, false), nullptr},
      {"a timestamp in the local header only", timestamp(946684800, true), "", nullptr},
      {"the same time in both", timestamp(946684800, true), timestamp(946684800, false), nullptr},
      {"a Unicode name in the central header only", "", unicode_name("A.TXT", "A.TXT"), nullptr},
      {"another time in each", timestamp(946684800, true), timestamp(946684801, false),
       "its local header has another date"},
      {"a field of another id where the central header has its timestamp",
       field(0x5355, timestamp(946684800, true).substr(4)), timestamp(946684800, false),
       "its local header holds other extra fields than its central header"},
      {"a local Unicode name that is not the central name", unicode_name("A.TXT", "B.TXT"), "",
       "its local header has another Unicode name"},
  };
  for (const Case& c : cases) {
    fs::path path = scratch_ / "FIELDS.ZIP";
    std::string bytes = tiny_archive(c.local_extra, c.central_extra);
    put(path, bytes);
    auto failure = try_update(path);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(failure.has_value()) << c.what << ": " << failure->message;
      EXPECT_FALSE(libzip_view(path).error.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(failure.has_value()) << c.what;
    EXPECT_NE(failure->message.find(c.refusal), std::string::npos) << c.what << ": "
                                                                   << failure->message;
    EXPECT_EQ(slurp(path), bytes) << c.what;
  }
  // The DOS date of the two headers is still held to agree.
  fs::path path = scratch_ / "DATE.ZIP";
  put(path, tiny_archive("", timestamp(946684800, false), "", 0x6001));
  auto failure = try_update(path);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->message.find("another date"), std::string::npos) << failure->message;
}

TEST_F(Reader, AnApkSigningBlockIsRefusedWithItsReason) {
  // An Android package's signing block lies between the last member and the directory.
  std::string block(8, '\0');
  block += std::string(24, 's');
  block += std::string(8, '\0');
  block += std::string(kApkSigningBlockMagic);
  fs::path path = scratch_ / "APP.ZIP";
  std::string bytes = tiny_archive("", "", block);
  put(path, bytes);
  auto failure = try_update(path);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->message.find("APK signing block"), std::string::npos) << failure->message;
  EXPECT_EQ(slurp(path), bytes);
}

// Bytes after the comment that a transfer or a pipe adds are padding, which an update drops;
// any other bytes there are refused as before.
TEST_F(Reader, TransferPaddingIsDroppedAndOtherTrailingBytesRefused) {
  std::string archive = info_zip_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  const std::string comment_end = "a comment";
  ASSERT_TRUE(archive.ends_with(comment_end));
  // Readers look for the end record in the last 65,557 bytes: padding may take what the end
  // record and the comment leave of them.
  size_t most = kEndSearch - kEndSize - comment_end.size();
  constexpr const char* kPadding = nullptr;
  constexpr const char* kJunk = "the archive comment does not end where the file ends";
  struct Case {
    const char* what;
    std::string padding;
    const char* refusal;
  };
  const Case cases[] = {
      {"XMODEM's Ctrl-Z to a 128-byte block", std::string(128 - archive.size() % 128, '\x1a'),
       kPadding},
      {"a pipe's zeros to a 10240-byte record", std::string(10240 - archive.size() % 10240, '\0'),
       kPadding},
      {"one Ctrl-Z", "\x1a", kPadding},
      {"zeros as far as readers look", std::string(most, '\0'), kPadding},
      // The end record is then out of readers' sight.
      {"one zero more", std::string(most + 1, '\0'), "there is no end of central directory record"},
      {"Ctrl-Z and zeros mixed", std::string(50, '\x1a') + std::string(50, '\0'), kJunk},
      {"blanks", std::string(100, ' '), kJunk},
      {"Ctrl-Z then text", "\x1a\x1aSAUCE00", kJunk},
  };
  for (const Case& c : cases) {
    fs::path path = scratch_ / "PADDED.ZIP";
    std::string bytes = archive + c.padding;
    put(path, bytes);
    host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = read_archive(fd.get(), bytes.size());
    fd.reset();
    if (c.refusal != kPadding) {
      ASSERT_FALSE(read.ok()) << c.what;
      EXPECT_NE(read.failure().message.find(c.refusal), std::string::npos)
          << c.what << ": " << read.failure().message;
      EXPECT_TRUE(try_update(path).has_value()) << c.what;
      EXPECT_EQ(slurp(path), bytes) << c.what;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.failure().message;
    EXPECT_EQ(read->padding(), c.padding.size()) << c.what;
    EXPECT_EQ(read->end.comment, comment_end) << c.what;

    // The add drops the padding; the comment follows it at the end of the file.
    PosixFileWriter writer;
    Update add;
    add.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", "publicity"));
    auto added = update_archive(writer, path, add);
    ASSERT_TRUE(added.ok()) << c.what << ": " << added.failure().message;
    EXPECT_EQ(added->padding_dropped, c.padding.size()) << c.what;
    EXPECT_TRUE(slurp(path).ends_with(comment_end)) << c.what;
    auto directory = static_cast<size_t>(read->end.directory_offset);
    EXPECT_EQ(slurp(path).substr(0, directory), archive.substr(0, directory)) << c.what;
    LibzipView view = libzip_view(path);
    EXPECT_FALSE(view.error.has_value()) << c.what << ": " << *view.error;
    EXPECT_EQ(view.data["Q7ZK03LB.TXT"], "publicity") << c.what;

    // A comment alone drops it too.
    put(path, bytes);
    Update comment;
    comment.comment = "the board's comment";
    auto commented = update_archive(writer, path, comment);
    ASSERT_TRUE(commented.ok()) << c.what << ": " << commented.failure().message;
    EXPECT_EQ(commented->padding_dropped, c.padding.size()) << c.what;
    EXPECT_EQ(slurp(path), archive.substr(0, archive.size() - comment_end.size() - 2) +
                               "\x13" + '\0' + "the board's comment")
        << c.what;
  }
}

// What precedes the first member: kept when the offsets count it, refused with the length it is
// off by when they do not.
TEST_F(Reader, APrefixThatTheOffsetsCountIsKept) {
  std::string archive = info_zip_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  struct Case {
    const char* what;
    std::string prefix;
    bool adjusted;  // by zip -A
    const char* refusal;
  };
  const std::string stub = "MZ\x90" + std::string(200, 'x');
  const Case cases[] = {
      {"a self-extractor's stub", stub, true, nullptr},
      {"a shell script", "#!/bin/sh\nexec unzip \"$0\"\n", true, nullptr},
      {"the spanning marker of a split archive in one part", "PK\x07\x08", true, nullptr},
      {"the marker of a one-part set", "PK00", true, nullptr},
      {"a stub, offsets left as they were", stub, false,
       "its offsets are off by 203 bytes (a prefix added without adjusting them)"},
      {"one byte, offsets left as they were", "J", false,
       "its offsets are off by 1 bytes (a prefix added without adjusting them)"},
      {"a member that the directory does not list", archive.substr(0, 40), true,
       "a member that the central directory does not list precedes the first one"},
  };
  for (const Case& c : cases) {
    fs::path path = scratch_ / "PREFIX.ZIP";
    put(path, c.prefix + archive);
    if (c.adjusted) {
      ASSERT_TRUE(shell(scratch_.path(), "zip -q -A PREFIX.ZIP")) << c.what;
    }
    std::string bytes = slurp(path);
    LibzipView before = libzip_view(path);
    auto failure = try_update(path);
    if (c.refusal != nullptr) {
      ASSERT_TRUE(failure.has_value()) << c.what;
      EXPECT_NE(failure->message.find(c.refusal), std::string::npos)
          << c.what << ": " << failure->message;
      EXPECT_EQ(slurp(path), bytes) << c.what;
      continue;
    }
    ASSERT_FALSE(failure.has_value()) << c.what << ": " << failure->message;
    host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = read_archive(fd.get(), fs::file_size(path));
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.failure().message;
    // Every byte before the old directory, the prefix first, is where it was.
    std::string now = slurp(path);
    size_t first_central = bytes.find("PK\x01\x02"s, c.prefix.size());
    EXPECT_EQ(now.substr(0, first_central), bytes.substr(0, first_central)) << c.what;
    if (!before.error) {
      LibzipView after = libzip_view(path);
      EXPECT_FALSE(after.error.has_value()) << c.what << ": " << *after.error;
      EXPECT_EQ(after.data["a.txt"], before.data["a.txt"]) << c.what;
      EXPECT_EQ(after.data["Q7ZK03LB.TXT"], "publicity") << c.what;
    }
  }
}

TEST_F(Reader, RefusalsNameATextModeTransferAndAnArchiveCutShort) {
  std::string archive = info_zip_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  ASSERT_NE(archive.find('\n'), std::string::npos);
  auto text_mode = [](std::string bytes) {
    std::string out;
    for (char c : bytes) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  size_t directory = archive.rfind("PK\x01\x02"s);  // the last central header
  size_t end_record = archive.rfind("PK\x05\x06"s);
  struct Case {
    const char* what;
    std::string bytes;
    const char* refusal;
  };
  const Case cases[] = {
      {"every LF made CR LF", text_mode(archive), "damaged by a text-mode (ASCII) transfer"},
      {"a text file with CR LF lines", "Not an archive.\r\nNor this.\r\n",
       "there is no end of central directory record"},
      {"cut inside a member's data", archive.substr(0, 60),
       "it is cut short within its members: its central directory and end record are missing"},
      {"cut inside the last central header", archive.substr(0, directory + 50),
       "it is cut short: its end record and at least "},
      {"cut right before the end record", archive.substr(0, end_record),
       "it is cut short: its end record is missing"},
  };
  for (const Case& c : cases) {
    fs::path path = scratch_ / "BROKEN.ZIP";
    put(path, c.bytes);
    auto failure = try_update(path);
    ASSERT_TRUE(failure.has_value()) << c.what;
    EXPECT_EQ(failure->kind, FailureKind::Refused) << c.what;
    EXPECT_NE(failure->message.find(c.refusal), std::string::npos)
        << c.what << ": " << failure->message;
    EXPECT_EQ(slurp(path), c.bytes) << c.what;
  }
}

}  // namespace
}  // namespace pkzip
