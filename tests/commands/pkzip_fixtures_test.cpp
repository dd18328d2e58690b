// pkzip over the archives of libzip's regression suite: other people's archives made to break ZIP
// readers and writers. Each is stamped as the command lines of a run do (add a member keeping the
// date, then set the comment keeping the date) and must come out stamped correctly, or refused
// and byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkzip/updating/in_place_update.h"
#include "pkzip/updating/update_plan.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace pkzip::testing;

// A stamped case must take the add, the comment and the deletion that undoes the add. A refused
// case must turn down all three with FailureKind::Refused and leave the bytes and the date alone.
// There is no value for an archive that takes one update and refuses another.
enum Outcome { kStamped, kRefused };

// One row of the table. The file name serves three ends: it finds the archive in the fixture
// folder, prints in failures and, with its punctuation replaced, names the test. For a refused
// row, why is searched for in the message of the failed add, so its wording must follow the
// wording of pkzip. For a stamped row no test reads it; it only tells the reader why the archive
// is worth having.
struct FixtureCase {
  const char* file;
  Outcome outcome;
  // Refused: the words of the refusal. Stamped: what the archive has that matters.
  const char* why;
};

// GoogleTest prints the parameter of a failing test through this operator. Without it the struct
// would be shown as raw bytes, which here are mostly pointer values.
std::ostream& operator<<(std::ostream& out, const FixtureCase& c) { return out << c.file; }

// These six phrases are each used by several rows. They are matched as substrings, so the message
// may have other text around them, but a change of wording inside one fails every row that uses
// it.
constexpr const char* kPieceOfField = "an extra block ends in a piece of a field";
constexpr const char* kGap = "stray bytes follow its data";
constexpr const char* kOnceOnly = "an extra block holds two fields of a kind that may occur once";
constexpr const char* kLocalValues = "its local header has another CRC-32 or size";
// Storing does not compress, so without encryption the compressed and uncompressed sizes have to
// be equal. Changing just one of them in the central header is therefore enough to contradict the
// method.
constexpr const char* kStoredSizes = "it is stored, yet its two sizes differ";
// Covers both a comment length that is wrong and bytes appended after a correct comment: in either
// case the length in the end record does not lead to the last byte of the file.
constexpr const char* kCommentEnd = "the archive comment does not end where the file ends";

// Each .zip in the fixture folder needs exactly one row here, and FixtureTable fails on a missing,
// surplus or repeated one. A row whose file starts with "incons-" has to be kRefused. The same
// array feeds the parameterized test, so adding an archive means adding the file and its row, with
// no new test code.
const FixtureCase kCases[] = {
    // Refused. The archives whose parts contradict each other...
    {"incons-archive-comment-longer.zip", kRefused, kCommentEnd},
    {"incons-archive-comment-shorter.zip", kRefused, kCommentEnd},
    {"incons-cdoffset.zip", kRefused, "the central directory runs into the end records"},
    {"incons-cdsize-large.zip", kRefused, "the central directory runs into the end records"},
    {"incons-cdsize-small.zip", kRefused,
     "stray bytes between the central directory and the end records"},
    {"incons-central-compression-method.zip", kRefused,
     "its local header has another compression method"},
    {"incons-central-compsize-larger-toolarge.zip", kRefused, kStoredSizes},
    {"incons-central-compsize-larger.zip", kRefused, kStoredSizes},
    {"incons-central-compsize-smaller.zip", kRefused, kLocalValues},
    {"incons-central-crc.zip", kRefused, kLocalValues},
    {"incons-central-date.zip", kRefused, "its local header has another date"},
    {"incons-central-file-comment-longer.zip", kRefused,
     "its central header runs past the central directory"},
    {"incons-central-file-comment-shorter.zip", kRefused,
     "the central directory holds more than the members that the end record counts"},
    {"incons-central-file-comment-utf8-ascii.zip", kRefused,
     "a Unicode name or comment field belongs to another text"},
    {"incons-central-magic-bad.zip", kRefused, "no central header where the directory has one"},
    {"incons-central-magic-bad2.zip", kRefused, "no central header where the directory has one"},
    {"incons-central-size-larger.zip", kRefused, kStoredSizes},
    // Small archives are read whole, so their data is checked too.
    {"incons-data.zip", kRefused, "its data does not have its CRC-32"},
    {"incons-ef-central-size-wrong.zip", kRefused, "an extra field runs past the end of its block"},
    {"incons-ef-local-dupe-utf8comment.zip", kRefused, kOnceOnly},
    {"incons-ef-local-dupe-utf8name.zip", kRefused, kOnceOnly},
    {"incons-ef-local-dupe-zip64-v1.zip", kRefused, kOnceOnly},
    {"incons-ef-local-dupe-zip64-v2.zip", kRefused, kOnceOnly},
    {"incons-ef-local-id-size.zip", kRefused, "an extra field runs past the end of its block"},
    // The local header holds a field of another id where the central one has its timestamp.
    {"incons-ef-local-id.zip", kRefused,
     "its local header holds other extra fields than its central header"},
    {"incons-ef-local-size.zip", kRefused, "an extra field runs past the end of its block"},
    {"incons-ef-local-utf8name-ascii.zip", kRefused, "its local header has another Unicode name"},
    {"incons-eocd-magic-bad.zip", kRefused, "there is no end of central directory record"},
    {"incons-eocd64-gap.zip", kRefused, "the ZIP64 end record has a size that pkzip does not know"},
    {"incons-eocd64.zip", kRefused, "the end record and the ZIP64 end record disagree"},
    {"incons-file-count-high.zip", kRefused,
     "the end record counts more members than the central directory can hold"},
    {"incons-file-count-low.zip", kRefused,
     "the central directory holds more than the members that the end record counts"},
    {"incons-file-count-overflow.zip", kRefused,
     "the end record and the ZIP64 end record disagree"},
    {"incons-filename-nul-byte.zip", kRefused, "its name holds a NUL byte"},
    {"incons-gap-before-cd.zip", kRefused, kGap},
    {"incons-gap-before-eocd.zip", kRefused,
     "stray bytes between the central directory and the end records"},
    {"incons-gap-before-local.zip", kRefused, kGap},
    {"incons-local-compression-method.zip", kRefused,
     "its local header has another compression method"},
    {"incons-local-compsize-larger.zip", kRefused, kLocalValues},
    {"incons-local-compsize-smaller.zip", kRefused, kLocalValues},
    {"incons-local-crc.zip", kRefused, kLocalValues},
    {"incons-local-filename-long.zip", kRefused, "a local record runs into the central directory"},
    {"incons-local-filename-missing.zip", kRefused, "its local header has another name"},
    {"incons-local-filename-short.zip", kRefused, "its local header has another name"},
    {"incons-local-filename.zip", kRefused, "its local header has another name"},
    {"incons-local-magic-bad.zip", kRefused, "no local header where the central directory says"},
    {"incons-local-size-larger.zip", kRefused, kLocalValues},
    {"incons-stored-size.zip", kRefused, kStoredSizes},
    {"incons-streamed-2.zip", kRefused, "its data descriptor disagrees with the central directory"},
    {"incons-streamed.zip", kRefused, "its data descriptor disagrees with the central directory"},
    // The local header says no data descriptor, the central one says there is one.
    {"incons-trailing-garbage.zip", kRefused, "its local header has other flags"},
    {"incons-zip64-checkcons-overflow.zip", kRefused, "its data runs into the next record"},
    // ...and others that are not archives pkzip can update safely.
    {"bogus.zip", kRefused, "the file is too short to be a ZIP archive"},
    // Cut right after the central header of its only member.
    {"testfile-truncated.zip", kRefused, "it is cut short: its end record is missing"},
    {"multidisk.zip", kRefused, "the archive spans several disks"},
    // Junk after the end record: the next run's tail window would not be the comment's.
    {"junk-at-end.zip", kRefused, kCommentEnd},
    {"testextrabytes.zip", kRefused, kCommentEnd},
    // Junk before: every offset of the archive is off by its length.
    {"junk-at-start.zip", kRefused,
     "its offsets are off by 4 bytes (a prefix added without adjusting them)"},
    // Bytes that belong to no member (left by deleting or replacing with libzip).
    {"gap-add.zip", kRefused, kGap},
    {"gap-delete.zip", kRefused, kGap},
    {"gap-replace.zip", kRefused, kGap},
    {"gap.zip", kRefused, kGap},
    // Two members of one name: which one a replacement means is unclear.
    {"filename_duplicate.zip", kRefused, "another member has the same name"},
    {"filename_duplicate_empty.zip", kRefused, "another member has the same name"},
    // Extra blocks ending in 1 to 3 bytes that are not zero padding.
    {"extra_field_align_1-ef_ff.zip", kRefused, kPieceOfField},
    {"extra_field_align_1-ff.zip", kRefused, kPieceOfField},
    {"extra_field_align_2-ef_ff.zip", kRefused, kPieceOfField},
    {"extra_field_align_2-ff.zip", kRefused, kPieceOfField},
    {"extra_field_align_3-ef_ff.zip", kRefused, kPieceOfField},
    {"extra_field_align_3-ff.zip", kRefused, kPieceOfField},

    // Stamped. Members are copied as they are, whatever their method or encryption.
    {"aaaaaaaa-stored.zip", kStamped, "stored"},
    {"bigzero-zip.zip", kStamped, "deflated 4 MB of zeros, checked in full"},
    {"broken.zip", kStamped,
     "members with bad data, larger than the whole-read limit: kept as they are"},
    {"changing-size-muchl.zip", kStamped, "stored"},
    {"changing-size-muchlo.zip", kStamped, "stored"},
    {"changing-size-muchlonger.zip", kStamped, "stored"},
    {"changing-size.zip", kStamped, "stored"},
    {"cm-default.zip", kStamped, "stored and deflated"},
    {"empty-pkware.zip", kStamped, "traditional encryption, empty"},
    {"encrypt-1234.zip", kStamped, "traditional encryption, data descriptor"},
    {"encrypt-aes128-noentropy.zip", kStamped, "AES"},
    {"encrypt-aes128.zip", kStamped, "AES"},
    {"encrypt-aes192-noentropy.zip", kStamped, "AES"},
    {"encrypt-aes192.zip", kStamped, "AES"},
    {"encrypt-aes256-noentropy.zip", kStamped, "AES"},
    {"encrypt-aes256.zip", kStamped, "AES"},
    {"encrypt-none.zip", kStamped, "stored"},
    {"encrypt-pkware-noentropy-2.zip", kStamped, "traditional encryption, data descriptor"},
    {"encrypt-pkware-noentropy.zip", kStamped, "traditional encryption, data descriptor"},
    {"encrypt.zip", kStamped, "traditional encryption, data descriptor"},
    {"encrypt_plus_extra.zip", kStamped, "encryption, custom extra field"},
    {"encrypt_plus_extra_modified_c.zip", kStamped,
     "custom extra fields that differ between headers"},
    {"encrypt_plus_extra_modified_l.zip", kStamped,
     "custom extra fields that differ between headers"},
    {"extra_field_align_1-0.zip", kStamped, "extra block padded with zeros"},
    {"extra_field_align_1-ef_00.zip", kStamped, "extra block padded with zeros"},
    {"extra_field_align_2-0.zip", kStamped, "extra block padded with zeros"},
    {"extra_field_align_2-ef_00.zip", kStamped, "extra block padded with zeros"},
    {"extra_field_align_3-0.zip", kStamped, "extra block padded with zeros"},
    {"extra_field_align_3-ef_00.zip", kStamped, "extra block padded with zeros"},
    {"extra_field_align_4-ff.zip", kStamped, "an empty extra field"},
    {"filename_empty.zip", kStamped, "a member with an empty name"},
    {"fileorder.zip", kStamped, "central order differs from file order"},
    {"firstsecond-split-deflated.zip", kStamped, "deflated"},
    {"firstsecond-split-stored.zip", kStamped, "stored"},
    {"firstsecond.zip", kStamped, "stored and deflated"},
    {"foo-stored.zip", kStamped, "stored"},
    {"hmac-error.zip", kStamped, "AES with a bad authentication code: data is not looked into"},
    {"lzma-no-eos.zip", kStamped, "LZMA"},
    {"manyfiles-zip.zip", kStamped, "3 MB of members"},
    {"mtime-default.zip", kStamped, "deflated"},
    {"mtime-dstpoint-deflated.zip", kStamped, "deflated"},
    {"mtime-dstpoint.zip", kStamped, "stored"},
    {"mtime-post-dstpoint-deflated.zip", kStamped, "deflated"},
    {"mtime-post-dstpoint.zip", kStamped, "stored"},
    {"mtime-pre-dstpoint-deflated.zip", kStamped, "deflated"},
    {"mtime-pre-dstpoint.zip", kStamped, "stored"},
    {"rename_ok.zip", kStamped, "an archive comment to replace"},
    {"stored-no-eos.zip", kStamped, "stored"},
    {"streamed-zip64.zip", kStamped, "data descriptor with ZIP64 sizes"},
    {"streamed.zip", kStamped, "data descriptor"},
    {"test-cp437-comment-utf-8.zip", kStamped, "code page 437 names"},
    {"test-cp437-fc-utf-8-filename.zip", kStamped, "a Unicode path field"},
    {"test-cp437-fc.zip", kStamped, "extended timestamps"},
    {"test-cp437.zip", kStamped, "code page 437 names"},
    {"test-utf8-unmarked.zip", kStamped, "UTF-8 names without the flag"},
    {"test-utf8.zip", kStamped, "UTF-8 names"},
    {"test.zip", kStamped, "a folder member"},
    {"test2.zip", kStamped, "stored"},
    {"test_open_multiple.zip", kStamped, "stored"},
    {"testbuffer.zip", kStamped, "stored"},
    {"testbuffer_reopen.zip", kStamped, "stored"},
    {"testbzip2.zip", kStamped, "bzip2"},
    {"testbzip2broken.zip", kStamped,
     "bzip2 with bad data: data of other methods is not looked into"},
    {"testchanged.zip", kStamped, "file comments, an archive comment"},
    {"testchangedlocal.zip", kStamped, "file comments, an archive comment"},
    {"testcomment.zip", kStamped, "file comments, an archive comment"},
    {"testcomment13.zip", kStamped, "an archive comment"},
    {"testcommentremoved.zip", kStamped, "file comments"},
    {"testdeflated.zip", kStamped, "deflated"},
    {"testdeflated2.zip", kStamped, "deflated"},
    {"testdir.zip", kStamped, "folder members"},
    {"testempty.zip", kStamped, "no members at all"},
    {"testfile-UTF8.zip", kStamped, "UTF-8 name"},
    {"testfile-cp437.zip", kStamped, "code page 437 name"},
    {"testfile-ef.zip", kStamped, "extended timestamps"},
    {"testfile-long-comment.zip", kStamped, "a 22 KB archive comment"},
    {"testfile-lzma.zip", kStamped, "LZMA"},
    {"testfile-plus-extra.zip", kStamped, "a custom extra field twice"},
    {"testfile-stored-dos.zip", kStamped, "stored, made by DOS"},
    {"testfile-torrentzip-modified.zip", kStamped, "an archive comment"},
    {"testfile-torrentzip.zip", kStamped, "an archive comment"},
    {"testfile-xz.zip", kStamped, "xz"},
    {"testfile-zstd.zip", kStamped, "zstd"},
    {"testfile.zip", kStamped, "empty member"},
    {"testfile0.zip", kStamped, "empty member"},
    {"testfile2014.zip", kStamped, "empty member"},
    {"teststdin.zip", kStamped, "a local ZIP64 field the central header does not need"},
    {"teststored.zip", kStamped, "stored"},
    {"utf-8-standardization-input.zip", kStamped, "Unicode path fields in both headers"},
    {"utf-8-standardization-output.zip", kStamped, "UTF-8 name"},
    // The comment holds a second end record; only one of the two makes a sound archive.
    {"zip-in-archive-comment.zip", kStamped, "an archive inside the comment"},
    {"zip64-3mf.zip", kStamped, "ZIP64 end records, every end record field 0xFFFF..."},
    {"zip64-in-archive-comment.zip", kStamped, "a ZIP64 archive inside the comment"},
    {"zip64.zip", kStamped, "ZIP64 end records"},
    {"zipcmp_zip_dir.zip", kStamped, "folder members"},
};

using namespace std::string_view_literals;
// The sv suffix takes the length from the literal, so the three NUL bytes at the end count and the
// text is 33 bytes long. Built from a plain char pointer it would stop at the first NUL, at 30
// bytes, and the test would no longer show that trailing NULs survive in a member.
constexpr std::string_view kPublicity = "Downloaded from TULVEXA BBS.\r\n\0\0\0"sv;
// Holds escape sequences, line breaks and bytes above 0x7F that do not form valid UTF-8, so any
// re-encoding on the way into the archive would show in the comparisons. There is no NUL in it, so
// building the string from the literal loses nothing. A \x escape swallows every hex digit after
// it: \x82 before "t" ends properly, but before a letter from a to f it would not.
const std::string kComment =
    "\x1b[1;33m\xc9\xcd\xcd\xbb\r\n\xba \x82t\x82 \xba\r\n\xc8\xcd\xcd\xbc\x1b[0m\r\n";
// Midnight UTC, far enough in the past that an update which left the file with the current time
// could not pass for one that kept the date.
constexpr time_t kOldDate = 946684800;  // 2000-01-01

// Carries nothing but the parameter. Each case makes its own scratch folder in the test body, so
// cases share no state and can run in any order.
class Fixture : public ::testing::TestWithParam<FixtureCase> {};

// Guards the table itself, once per run. An archive added to the folder without a row would
// otherwise go untested with no sign of it.
TEST(FixtureTable, NamesEveryArchiveOfTheFolder) {
  auto folder = fixture_folder("libzip-regress");
  // Without the fixtures the test is reported as skipped, not failed. The macro also returns, so
  // the folder is dereferenced below only when it was found.
  if (!folder) GTEST_SKIP() << "libzip-regress fixtures not found (TULVEXA_FIXTURES)";
  std::set<std::string> listed;
  for (const auto& c : kCases) listed.insert(c.file);
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(*folder)) {
    // The extension is compared with its case, and the iterator does not enter subfolders, so just
    // the lower-case .zip files directly in the folder count.
    if (entry.path().extension() == ".zip") present.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, present);
  // The set above swallows a repeated row, so the sizes are compared as well. Three rows naming
  // two archives give equal sets of two, but 2 against 3 here.
  EXPECT_EQ(present.size(), std::size(kCases));
  for (const auto& name : present) {
    // Keeps an inconsistent archive from being turned into a stamped case just to make a failing
    // test pass.
    if (name.starts_with("incons-")) {
      auto it = std::find_if(std::begin(kCases), std::end(kCases),
                             [&](const FixtureCase& c) { return name == c.file; });
      // The set comparison above only records a failure and goes on, so a name without a row can
      // still get here. The assertion stops before the end iterator is dereferenced.
      ASSERT_NE(it, std::end(kCases));
      EXPECT_EQ(it->outcome, kRefused) << name;
    }
  }
}

// One scratch copy goes through the whole sequence: add a member, set the comment, take the member
// back, then drop the first member. Each step works on what the one before left, so their order is
// part of the test. The snapshots taken before the first update are the reference for all later
// checks.
TEST_P(Fixture, IsStampedOrRefusedUnchanged) {
  const FixtureCase& c = GetParam();
  auto folder = fixture_folder("libzip-regress");
  if (!folder) GTEST_SKIP() << "libzip-regress fixtures not found (TULVEXA_FIXTURES)";
  ScratchFolder scratch;
  fs::path archive = scratch / "FILE.ZIP";
  std::string original = slurp(*folder / c.file);
  put(archive, original);
  // Has to come after the copy is written, since writing sets the time to now.
  set_mtime(archive, kOldDate);
  // Whether this has a value is asserted only on the stamped path, so a refused archive whose
  // members cannot be listed does not fail here.
  auto before_raw = raw_members(archive);
  // Its error is not checked, because some fixtures have data that libzip cannot read. What it did
  // read becomes the reference for the later views.
  LibzipView before_view = libzip_view(archive);

  PosixFileWriter writer;
  Update add;
  add.keep_date = true;
  add.members.push_back(member_of(scratch.path(), "Q7ZK03LB.TXT", kPublicity));
  // The result is kept and not asserted yet, since which result is right depends on the row. Both
  // updates run before the outcomes part ways.
  auto added = update_archive(writer, archive, add);
  Update comment;
  comment.keep_date = true;
  comment.comment = kComment;
  // On the stamped path this update reads an archive that pkzip has just written, so it also shows
  // that pkzip accepts its own output.
  auto commented = update_archive(writer, archive, comment);
  // Holds for both outcomes: neither a finished update nor a refused one may leave a journal
  // beside the archive.
  EXPECT_FALSE(fs::exists(journal_path(archive)));
  std::string stamped = slurp(archive);
  // Used on both paths. For a stamped archive it undoes the add; for a refused one it shows that a
  // deletion is turned down too.
  Update take_back;
  take_back.keep_date = true;
  take_back.deletions = {"Q7ZK03LB.TXT"};

  if (c.outcome == kRefused) {
    // Runs before the file is compared with the original, so that one comparison below covers all
    // three attempts.
    auto deleted = update_archive(writer, archive, take_back);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.failure().kind, FailureKind::Refused);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.failure().kind, FailureKind::Refused);
    // Only the message of the add is matched against the row. The comment and the deletion are
    // checked by the kind of failure alone.
    EXPECT_NE(added.failure().message.find(c.why), std::string::npos) << added.failure().message;
    ASSERT_FALSE(commented.ok());
    EXPECT_EQ(commented.failure().kind, FailureKind::Refused);
    EXPECT_EQ(slurp(archive), original);
    EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
    return;
  }

  ASSERT_TRUE(added.ok()) << added.failure().message;
  ASSERT_TRUE(commented.ok()) << commented.failure().message;
  EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
  // The comment must be the very last thing in the file. It is 32 bytes long, so in a file of 200
  // bytes the comparison starts at byte 168.
  EXPECT_EQ(slurp(archive).substr(slurp(archive).size() - kComment.size()), kComment);

  // Every old member is there byte for byte, the new one beside them.
  ASSERT_TRUE(before_raw.has_value());
  auto after_raw = raw_members(archive);
  ASSERT_TRUE(after_raw.has_value()) << "pkzip refuses what it wrote";
  // One more than before, so the add neither replaced an old member nor lost one.
  EXPECT_EQ(after_raw->size(), before_raw->size() + 1);
  for (const auto& [name, raw] : *before_raw) {
    // Asserted first because at() throws on a missing name, which would end the test without
    // saying which member is gone.
    ASSERT_TRUE(after_raw->count(name)) << name;
    EXPECT_EQ(after_raw->at(name).central, raw.central) << name;
    EXPECT_EQ(after_raw->at(name).local, raw.local) << name;
  }

  // libzip, with its consistency checks, reads the same members, the new one and the comment.
  LibzipView after_view = libzip_view(archive);
  ASSERT_FALSE(after_view.error.has_value()) << *after_view.error;
  EXPECT_EQ(after_view.comment, kComment);
  // For a missing name the lookup yields an empty string, which cannot equal the 33 bytes
  // expected.
  EXPECT_EQ(after_view.data["Q7ZK03LB.TXT"], std::string(kPublicity));
  // Goes over the earlier view, so only members that libzip could read before the updates are
  // required to read the same now.
  for (const auto& [name, data] : before_view.data) {
    EXPECT_EQ(after_view.data[name], data) << name;
  }

  // Taking the member back leaves the old members as they were, every byte before the old
  // central directory, and the new comment.
  auto deleted = update_archive(writer, archive, take_back);
  ASSERT_TRUE(deleted.ok()) << deleted.failure().message;
  EXPECT_EQ(deleted->deleted, std::vector<std::string>{"Q7ZK03LB.TXT"});
  EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
  // Compares the whole maps, so a member left over fails as well as one that is missing or
  // changed.
  EXPECT_EQ(raw_members(archive), before_raw);
  {
    // Opens the fixture, not the scratch copy, because the offset wanted is that of the old
    // central directory and the copy has been rewritten since. With a directory at offset 1000,
    // the first 1000 bytes must match; what follows may differ, if only because of the new
    // comment.
    host::UniqueFd fd(::open((*folder / c.file).c_str(), O_RDONLY | O_CLOEXEC));
    auto old = read_archive(fd.get(), original.size());
    ASSERT_TRUE(old.ok());
    size_t directory = static_cast<size_t>(old->end.directory_offset);
    EXPECT_EQ(slurp(archive).substr(0, directory), original.substr(0, directory));
  }
  LibzipView back_view = libzip_view(archive);
  ASSERT_FALSE(back_view.error.has_value()) << *back_view.error;
  EXPECT_EQ(back_view.comment, kComment);
  // The data has to match in full, while the comment stays the new one: the deletion undoes the
  // add and nothing else.
  EXPECT_EQ(back_view.data, before_view.data);

  // Deleting the first member moves every other one down, each keeping its bytes; its offset
  // is written where its header keeps it (a ZIP64 field included). Not where a member's data
  // is broken (which pkzip finds once the archive is small enough to be read whole).
  if (before_view.data.size() != before_raw->size()) return;
  std::string first;
  {
    host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    auto now = read_archive(fd.get(), fs::file_size(archive));
    ASSERT_TRUE(now.ok());
    // The indices run by position in the file, not by directory order, and the two can differ, as
    // in fileorder.zip. Only removing the member at the front makes all the others move.
    const auto& order = now->directory.file_order();
    // With a single member nothing would be left to move. With none, front() on the empty list
    // would be undefined behaviour.
    if (order.size() < 2) return;
    // Copied into a string of its own, since it is needed after the archive read in this block has
    // gone out of scope.
    first = std::string(now->directory.entries()[order.front()].name);
    size_t namesakes = 0;
    // The member matches itself, so a count of 1 means that its name is unique. With more,
    // deleting by name would not single it out, and the checks below expect exactly one member to
    // go.
    for (const auto& e : now->directory.entries()) namesakes += same_member_name(e.name, first);
    if (namesakes > 1) return;
  }
  Update drop_first;
  drop_first.keep_date = true;
  drop_first.deletions = {first};
  auto dropped = update_archive(writer, archive, drop_first);
  ASSERT_TRUE(dropped.ok()) << dropped.failure().message;
  auto rest = raw_members(archive);
  ASSERT_TRUE(rest.has_value()) << "pkzip refuses what it wrote";
  EXPECT_EQ(rest->size(), before_raw->size() - 1);
  // The members have moved by now, so this holds only because what raw_members returns does not
  // depend on where a member lies. Together with the size check above, it shows that just the
  // first member went.
  for (const auto& [name, raw] : *rest) EXPECT_EQ(raw, before_raw->at(name)) << name;
  LibzipView dropped_view = libzip_view(archive);
  ASSERT_FALSE(dropped_view.error.has_value()) << *dropped_view.error;
  // Reads the moved members through libzip: the bytes could be intact and still be out of reach if
  // an offset had not been adjusted.
  for (const auto& [name, data] : dropped_view.data) {
    EXPECT_EQ(data, before_view.data[name]) << name;
  }
}

// Makes one test per row. GoogleTest allows only letters, digits and underscores in a test name
// and wants each name unique, so "incons-local-crc.zip" becomes "incons_local_crc_zip". Two files
// that differ only in punctuation would end up with the same name.
INSTANTIATE_TEST_SUITE_P(LibzipRegress, Fixture, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             // The cast matters where char is signed: a byte above 0x7F would be
                             // passed as a negative number, for which isalnum is undefined.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace pkzip
