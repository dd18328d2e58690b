// Archives that fuzzing pkzip found mishandled (scripts/fuzz), kept in fuzz_cases/ under names for
// what they hold, each with what pkzip must do with it. libzip, opened with its consistency
// checks, is the reader that no one here wrote.
#include <gtest/gtest.h>

#include <string>

#include "pkzip/format/zip_format.h"
#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace pkzip::testing;

fs::path fuzz_case(const std::string& name) { return fs::path(__FILE__).parent_path() / "fuzz_cases" / name; }

// The 64-bit value at `at` in the data of a member's ZIP64 field in its central header.
uint64_t zip64_field_value(const Archive& archive, const CentralEntry& entry, size_t at) {
  std::string_view header = archive.directory.header_bytes(entry);
  ByteReader in(header.substr(kCentralHeaderSize + entry.name.size()));
  EXPECT_EQ(in.u16(), kZip64ExtraId);
  in.u16();
  in.skip(at);
  return in.u64();
}

// SECOND.TXT's ZIP64 field holds its two sizes and its local header offset in full, although
// the header's own offset field holds the offset too (libzip accepts that when the values
// agree). Replacing FIRST.TXT moves SECOND.TXT down, and both places must then give its new
// offset: with the field's copy left behind, libzip takes the archive for inconsistent.
TEST(PkzipFuzzRegressions, AMovedMemberKeepsTheOffsetThatItsZip64FieldRepeats) {
  ScratchFolder scratch;
  fs::path archive = scratch / "UPLOAD.ZIP";
  std::string bytes = slurp(fuzz_case("zip64-field-repeats-offset.zip"));
  ASSERT_FALSE(bytes.empty());
  put(archive, bytes);
  ASSERT_FALSE(libzip_view(archive).error) << "libzip reads the archive as it comes";

  Update update;
  update.members.push_back(member_of(scratch.path(), "FIRST.TXT", "the new first member\r\n"));
  PosixFileWriter writer;
  auto report = update_archive(writer, archive, update);
  ASSERT_TRUE(report.ok()) << report.failure().message;

  LibzipView view = libzip_view(archive);
  ASSERT_FALSE(view.error) << *view.error;
  EXPECT_EQ(view.data["FIRST.TXT"], "the new first member\r\n");
  EXPECT_EQ(view.data["SECOND.TXT"], "second member\r\n");
  EXPECT_EQ(view.data["THIRD.TXT"], "third member\r\n");

  host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  auto stamped = read_archive(fd.get(), slurp(archive).size());
  ASSERT_TRUE(stamped.ok()) << stamped.failure().message;
  for (const CentralEntry& entry : stamped->directory.entries()) {
    if (entry.name != "SECOND.TXT") continue;
    EXPECT_EQ(entry.local_offset, 0u) << "the first member in the file now";
    EXPECT_EQ(zip64_field_value(*stamped, entry, 16), entry.local_offset);
  }
}

// The comment holds a second end record, 147 bytes past the place where it would describe the
// directory (unzip and Python take it for the real one; pkzip and libzip do not). Taking out
// TVX04217.TXT moves the comment by just as much: the second record would then line up and the
// archive mean two things. That update is refused, the file unchanged; a new comment replaces
// the old one and is no danger.
TEST(PkzipFuzzRegressions, AKeptCommentHoldingAnEndRecordIsNeverMovedIntoPlace) {
  ScratchFolder scratch;
  fs::path archive = scratch / "UPLOAD.ZIP";
  std::string bytes = slurp(fuzz_case("comment-holds-an-end-record.zip"));
  ASSERT_FALSE(bytes.empty());
  PosixFileWriter writer;

  Update deletion;
  deletion.deletions = {"TVX04217.TXT"};
  put(archive, bytes);
  auto refusal = update_archive(writer, archive, deletion);
  ASSERT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.failure().kind, FailureKind::Refused) << refusal.failure().message;
  EXPECT_EQ(slurp(archive), bytes);

  put(archive, bytes);
  Update comment;
  comment.comment = "the board's comment";
  auto report = update_archive(writer, archive, comment);
  ASSERT_TRUE(report.ok()) << report.failure().message;
  EXPECT_FALSE(libzip_view(archive).error);
}

// An empty archive behind a 48-byte prefix whose last 20 bytes start with a ZIP64 locator's
// signature: too near the start for a ZIP64 end record before it, yet every reader takes it for
// a locator (of a multi-disk set, here). Stamped and then taken back, the archive would be one
// that libzip cannot open; it is refused as readers see it.
TEST(PkzipFuzzRegressions, ALocatorRightBeforeTheEndRecordCountsWhereverItLies) {
  ScratchFolder scratch;
  fs::path archive = scratch / "UPLOAD.ZIP";
  std::string bytes = slurp(fuzz_case("prefix-ends-in-a-locator.zip"));
  ASSERT_FALSE(bytes.empty());
  put(archive, bytes);
  EXPECT_TRUE(libzip_view(archive).error.has_value()) << "libzip takes it for a multi-disk set";
  Update update;
  update.members.push_back(member_of(scratch.path(), "Q7ZK03LB.TXT", "publicity"));
  PosixFileWriter writer;
  auto report = update_archive(writer, archive, update);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failure().message, "the archive spans several disks");
  EXPECT_EQ(slurp(archive), bytes);
}

// An empty archive behind 52 bytes that begin with an end record of an empty directory at 0
// whose comment length (102) reaches past the file: no second archive now, but one once the
// comment is set to 50 bytes and the file ends at 124. The comment is refused, the file as it
// was; before, pkzip wrote an archive that it then refused to read as ambiguous.
TEST(PkzipFuzzRegressions, AnEndRecordThatOnlyTheUpdatedSizeLinesUpIsRefusedUnchanged) {
  ScratchFolder scratch;
  fs::path archive = scratch / "UPLOAD.ZIP";
  std::string bytes = slurp(fuzz_case("end-record-in-prefix-fits-the-stamped-size.zip"));
  ASSERT_EQ(bytes.size(), 74u);
  put(archive, bytes);
  PosixFileWriter writer;
  for (size_t length : {49, 50, 51}) {
    Update update;
    update.comment = std::string(length, 'c');
    auto report = update_archive(writer, archive, update);
    if (length == 50) {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.failure().kind, FailureKind::Refused) << report.failure().message;
      EXPECT_EQ(slurp(archive), bytes);
    } else {
      ASSERT_TRUE(report.ok()) << length << ": " << report.failure().message;
      host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(read_archive(fd.get(), slurp(archive).size()).ok()) << length;
      put(archive, bytes);
    }
  }
}

}  // namespace
}  // namespace pkzip
