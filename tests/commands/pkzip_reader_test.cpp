// What pkzip refuses to update: files that are not ZIP archives, and archives that are damaged.
#include <gtest/gtest.h>

#include <random>
#include <string>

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

}  // namespace
}  // namespace pkzip
