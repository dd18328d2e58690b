// The checks a run makes before anything changes: the comment pkzip stores, the tail window it
// gives every stamped archive against the reference's, and the publicity file.
#include "stamping/stamp_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "io/files.h"
#include "support/scratch_folder.h"

using io::Files;
using stamping::StampChecks;
using stamping::TailFingerprint;

namespace {

// The smallest archive with a comment: an end record (no members) and the comment. Its last
// field is the comment's length; the fields before it are those of an archive with
// `directory_offset` bytes of members.
std::string empty_archive(std::string_view comment, uint32_t directory_offset = 0) {
  // The end record is 22 bytes: the 4-byte signature, 12 zero bytes, the 4-byte directory offset
  // and the 2-byte comment length. The window tests count back through these fields, so their
  // sizes and order matter.
  std::string record = "PK\x05\x06" + std::string(12, '\0');
  // ZIP numbers are little-endian, so the low byte goes first: 5000 (0x1388) is written as 88 13
  // 00 00.
  for (int i = 0; i < 4; ++i) record += static_cast<char>(directory_offset >> (8 * i));
  // The length field holds 16 bits, low byte first: 300 becomes 2C 01. A comment over 65,535 bytes
  // would not fit, since 65,536 would be written as 0, so callers stay at or under that size.
  record += static_cast<char>(comment.size() & 0xFF);
  record += static_cast<char>(comment.size() >> 8);
  // The members are only filler bytes, which is enough here: the window reads the tail, and the
  // filler just makes the offset field true.
  return std::string(directory_offset, 'm') + record + std::string(comment);
}

// Cuts out 77 bytes that start 79 before the end, so the last two bytes of the file are left out.
// The file must have at least 79 bytes; with fewer, the subtraction wraps round and substr throws.
std::string window_of(std::string_view file) {
  return std::string(file.substr(file.size() - 79, 77));
}

// Runs through 26 consecutive characters from `first` and starts over, so equal arguments give
// equal bytes and a shorter text is the beginning of a longer one. Another `first` gives a text of
// the same length with different bytes at each position.
std::string text(std::size_t size, char first = 'a') {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(first + i % 26);
  return bytes;
}

TEST(PredictedWindow, IsTheWindowOfEveryArchiveStampedWithTheComment) {
  // The sizes cross the point where the window leaves the end record. At 77 it holds both length
  // bytes and 75 bytes of comment, at 78 one length byte and 76 of comment, and from 79 on comment
  // bytes alone. 65,535 is the longest the length field can state.
  for (std::size_t size : {77u, 78u, 79u, 80u, 300u, 65535u}) {
    SCOPED_TRACE(size);
    std::string comment = text(size);
    std::optional<TailFingerprint::Window> predicted = StampChecks::predicted_window(comment);
    // The fatal form stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(predicted);
    EXPECT_EQ(*predicted, window_of(empty_archive(comment)));
    // Another directory offset must not change the window: with 77 bytes or more of comment, the
    // offset field lies wholly before it.
    EXPECT_EQ(*predicted, window_of(empty_archive(comment, 5000)));
  }
}

TEST(PredictedWindow, ACommentUnder77BytesGivesNoneAsArchivesDifferThere) {
  std::string comment = text(70);
  // With 70 bytes of comment the window takes in the last 9 bytes of the record: 3 zero bytes, the
  // 4 offset bytes and the length. Offsets 300 and 5000 therefore give different windows for the
  // same comment.
  EXPECT_NE(window_of(empty_archive(comment, 300)), window_of(empty_archive(comment, 5000)));
  EXPECT_EQ(StampChecks::predicted_window(comment), std::nullopt);
  // 76 is the longest comment without a prediction: the window would begin on the offset field's
  // highest byte, which depends on the size of the archive.
  EXPECT_EQ(StampChecks::predicted_window(text(76)), std::nullopt);
  EXPECT_EQ(StampChecks::predicted_window(""), std::nullopt);
}

TEST(StoredComment, EndsAtTheFirstCtrlZ) {
  // The second Ctrl-Z shows that the cut is made at the first one and not at the last.
  EXPECT_EQ(StampChecks::stored_comment("art\x1aSAUCE\x1a"), "art");
  EXPECT_EQ(StampChecks::stored_comment("\x1a"), "");
  EXPECT_EQ(StampChecks::stored_comment("no end"), "no end");
}

// At 120 bytes this is long enough for the window to lie wholly inside the comment, and far from
// both limits.
const std::string kComment = text(120);
const std::string kArt = text(300, 'A');
// Art as drawing programs save it: a Ctrl-Z, then a record about the art, which pkzip leaves out.
const std::string kArtWithRecord = kArt + "\x1a" + "SAUCE00" + std::string(121, ' ');

// What a case may change before the checks run. The defaults pass all of them, so a case sets only
// what it is about. Files named here are written after `arrange`, and only where it has put
// nothing at their place.
struct Board {
  ScratchFolder& scratch;
  std::string comment = kComment;
  std::string reference = empty_archive(kComment, 300);  // an archive stamped with it
  std::string reference_path = "C:\\REF.ZIP";
  std::string publicity_path = "C:\\ADS\\PROMO.TXT";
  bool predict_tail = true;  // false: a board's own interpreter and archiver
};

struct CheckCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::function<void(Board&)> arrange;
  std::string expected;  // empty: every check passes
};

class StampCheck : public testing::TestWithParam<CheckCase> {};

// Order matters: the publicity file is there before `arrange`, which may add files or change the
// board; the comment and reference are then written from what it left, and only after that is the
// reference's tail read and everything checked.
TEST_P(StampCheck, FindsTheFirstNeedThatFails) {
  ScratchFolder scratch;
  host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("CD")), scratch / "C");
  Files files(dos);
  scratch.write("C/ADS/PROMO.TXT", "publicity");
  Board board{scratch};
  GetParam().arrange(board);
  // A case that has put its own file, folder or pipe at this path keeps it, and a cleared comment
  // means that no comment file exists at all.
  if (!scratch.exists("C/PCB/MAIN/KELVADRO.TXT") && !board.comment.empty()) {
    scratch.write("C/PCB/MAIN/KELVADRO.TXT", board.comment);
  }
  if (!scratch.exists("C/REF.ZIP")) scratch.write("C/REF.ZIP", board.reference);
  TailFingerprint::Window reference_tail =
      TailFingerprint::read_reference(files, board.reference_path);

  std::optional<std::string> failure =
      StampChecks::first_failure(files, reference_tail, board.reference_path, board.publicity_path,
                                 board.predict_tail);
  // No failure counts as an empty string, so one comparison covers passing and failing cases, and
  // a failure must match to the last character.
  EXPECT_EQ(failure.value_or(""), GetParam().expected);
  // The checks come before any change, so the publicity file must read as it did, whatever the
  // case.
  EXPECT_EQ(scratch.read("C/ADS/PROMO.TXT"), "publicity");
}

// The comment's path is not passed to first_failure, yet its errors name it, so this text is tied
// to the path the checks use themselves.
constexpr char kCommentPath[] = "(C:\\PCB\\MAIN\\KELVADRO.TXT)";

// What a board has at a publicity path: nothing, the publicity file, an empty file or a folder.
enum class Made { Nothing, File, EmptyFile, Folder };

struct PublicityCase {
  const char* name;
  const char* path;  // on drive C
  Made made;
  const char* refusal;  // the error's words, before "!!! (" and the path
};

// Turns a table row into a full case. The row is captured by copy, so the function stored in the
// case does not depend on the reference passed in.
CheckCase publicity_check(const PublicityCase& c) {
  return CheckCase{c.name,
                   [c](Board& b) {
                     b.publicity_path = c.path;
                     // This return has to come before the path is cut: "/Y" has only two
                     // characters, and substr(3) on it would throw.
                     if (c.made == Made::Nothing) return;
                     std::string host = "C/" + std::string(c.path).substr(3);  // past "C:\\"
                     // Maps the DOS path to the scratch folder: "C:\ADS\DIR.TXT" loses its first
                     // three characters, gets "C/" in front and ends as "C/ADS/DIR.TXT".
                     std::replace(host.begin(), host.end(), '\\', '/');
                     if (c.made == Made::Folder) {
                       std::filesystem::create_directories(b.scratch / host);
                     } else {
                       b.scratch.write(host, c.made == Made::File ? "publicity" : "");
                     }
                   },
                   std::string("* ERROR: ") + c.refusal + "!!! (" + c.path + ")"};
}

constexpr char kNotAllowed[] = "publicity file name not allowed in a command line";
constexpr char kNotFound[] = "publicity file not found or access denied";

// Rows with a bad name and no file expect the name error, so names are judged before existence.
// The rows with a blank or a two-letter extension do have a file, which shows that the name alone
// is refused. NUL.TXT is a device in DOS despite its extension, and counts as not found.
const PublicityCase kPublicityCases[] = {
    {"PublicityWithARedirection", "C:\\ADS\\PROMO.TXT>C:\\PCB\\MAIN\\KELVADRO.TXT", Made::Nothing,
     kNotAllowed},
    {"PublicityWithABlank", "C:\\ADS\\MY PROMO.TXT", Made::File, kNotAllowed},
    {"PublicityWithAPipe", "C:\\ADS\\A|B.TXT", Made::Nothing, kNotAllowed},
    {"PublicityWithASwitch", "/Y", Made::Nothing, kNotAllowed},
    {"PublicityBreakingTheNameRules", "C:\\ADS\\PRO.MO.TXT", Made::Nothing, kNotAllowed},
    {"PublicityWithATwoLetterExtension", "C:\\ADS\\PROMO.TX", Made::File,
     "publicity file name gives its copies no legal extension"},
    {"PublicityMissing", "C:\\ADS\\GONE.TXT", Made::Nothing, kNotFound},
    {"PublicityInAMissingFolder", "C:\\NO\\PROMO.TXT", Made::Nothing, kNotFound},
    {"PublicityAFolder", "C:\\ADS\\DIR.TXT", Made::Folder, kNotFound},
    {"PublicityADevice", "C:\\ADS\\NUL.TXT", Made::Nothing, kNotFound},
    {"PublicityEmpty", "C:\\ADS\\EMPTY.TXT", Made::EmptyFile, "publicity file is empty"},
};

std::vector<CheckCase> check_cases() {
  std::vector<CheckCase> cases = {
      CheckCase{"AllHold", [](Board&) {}, ""},
      CheckCase{"CommentFileAsReference",
                [](Board& b) {
                  // The plain comment file can serve as reference, since its last 79 bytes are the
                  // same as those of an archive stamped with it. Writing it here keeps the test
                  // body from writing it again.
                  b.scratch.write("C/PCB/MAIN/KELVADRO.TXT", kComment);
                  b.reference_path = "C:\\PCB\\MAIN\\KELVADRO.TXT";
                },
                ""},
      CheckCase{"CommentMissing", [](Board& b) { b.comment.clear(); },
                std::string("* ERROR: comment file not found or access denied!!! ") + kCommentPath},
      CheckCase{"CommentAFolder",
                [](Board& b) {
                  std::filesystem::create_directories(b.scratch / "C/PCB/MAIN/KELVADRO.TXT");
                },
                std::string("* ERROR: comment file not found or access denied!!! ") + kCommentPath},
      CheckCase{"CommentAFifo",  // an open would hang
                [](Board& b) {
                  std::filesystem::create_directories(b.scratch / "C/PCB/MAIN");
                  // A fatal assertion leaves only this lambda; the test body goes on, with the
                  // failure recorded.
                  ASSERT_EQ(mkfifo((b.scratch / "C/PCB/MAIN/KELVADRO.TXT").c_str(), 0644), 0);
                },
                std::string("* ERROR: comment file not found or access denied!!! ") + kCommentPath},
      CheckCase{"CommentOverTheLimit", [](Board& b) { b.comment = text(65536); },
                std::string("* ERROR: comment file over 65,535 bytes!!! ") + kCommentPath},
      CheckCase{"CommentOverTheLimitPastItsCtrlZ",
                [](Board& b) {
                  // The file has 70,121 bytes, but only the 120 before the Ctrl-Z are stored, so
                  // the limit must be measured on those.
                  b.comment = kComment + "\x1a" + text(70000);
                  b.reference = empty_archive(kComment);
                },
                ""},
      CheckCase{"CommentAtTheLimit",
                [](Board& b) {
                  b.comment = text(65535);
                  b.reference = empty_archive(b.comment);
                },
                ""},
      CheckCase{
          "CommentWithAnEndRecordSignature",
          [](Board& b) {
            // The reference carries this same comment, so the tails agree and the signature alone
            // causes the refusal. ZIP readers look for that signature from the end of the file and
            // could take the one in the comment for the real record.
            b.comment = kComment + "PK\x05\x06" + kComment;
            b.reference = empty_archive(b.comment);
          },
          std::string("* ERROR: comment file holds an end record's signature (PK, 5, 6)!!! ") +
              kCommentPath},
      CheckCase{"CommentUnder77Bytes",
                [](Board& b) {
                  // One byte short of the limit, with a reference stamped with the same comment,
                  // so that only the length can be at fault.
                  b.comment = text(76);
                  b.reference = empty_archive(b.comment);
                },
                std::string("* ERROR: comment file under 77 bytes (up to any Ctrl-Z): too short "
                            "for a stamp!!! ") +
                    kCommentPath},
      CheckCase{"CommentShortBeforeItsCtrlZ",
                [](Board& b) { b.comment = text(60) + "\x1a" + text(200); },
                std::string("* ERROR: comment file under 77 bytes (up to any Ctrl-Z): too short "
                            "for a stamp!!! ") +
                    kCommentPath},
      CheckCase{"ArtWithARecordAsItsOwnReference",
                [](Board& b) {
                  // The last 79 bytes of this file are blanks from the record after the Ctrl-Z,
                  // whereas a stamped archive ends with the art.
                  b.scratch.write("C/PCB/MAIN/KELVADRO.TXT", kArtWithRecord);
                  b.reference_path = "C:\\PCB\\MAIN\\KELVADRO.TXT";
                },
                "* ERROR: reference file ends past the comment's Ctrl-Z: use an archive "
                "stamped with it!!! (C:\\PCB\\MAIN\\KELVADRO.TXT)"},
      CheckCase{"ArtWithARecordAndAStampedReference",
                [](Board& b) {
                  // The comment file keeps its record while the reference holds the art alone, as
                  // pkzip stores it, so the tails agree.
                  b.comment = kArtWithRecord;
                  b.reference = empty_archive(kArt, 1000);
                },
                ""},
      CheckCase{"ReferenceStampedWithAnotherComment",
                [](Board& b) { b.reference = empty_archive(text(120, 'B'), 300); },
                "* ERROR: reference archive stamped with another comment!!! (C:\\REF.ZIP)"},
      CheckCase{"ReferenceWithoutComment", [](Board& b) { b.reference = empty_archive("", 300); },
                "* ERROR: reference archive stamped with another comment!!! (C:\\REF.ZIP)"},
      CheckCase{"ReferenceNoArchive", [](Board& b) { b.reference = text(500, 'B'); },
                "* ERROR: reference file does not end as this comment stamps archives!!! "
                "(C:\\REF.ZIP)"},
      // A board's own archiver may store the comment its own way: no tail is predicted, and
      // the look after each stamp guards the archives; what is no tail's matter still counts.
      CheckCase{"ABoardsArchiverWithAReferenceOfItsOwn",
                [](Board& b) {
                  b.predict_tail = false;
                  // The same reference is refused when a tail is predicted; here it must pass.
                  b.reference = empty_archive(text(120, 'B'), 300);
                },
                ""},
      CheckCase{"ABoardsArchiverWithACommentUnder77Bytes",
                [](Board& b) {
                  b.predict_tail = false;
                  // The minimum length holds even without a predicted tail.
                  b.comment = text(76);
                },
                std::string("* ERROR: comment file under 77 bytes (up to any Ctrl-Z): too short "
                            "for a stamp!!! ") +
                    kCommentPath},
      CheckCase{"ABoardsArchiverWithoutAPublicityFile",
                [](Board& b) {
                  b.predict_tail = false;
                  b.publicity_path = "C:\\ADS\\GONE.TXT";
                },
                "* ERROR: publicity file not found or access denied!!! (C:\\ADS\\GONE.TXT)"},
  };
  for (const PublicityCase& c : kPublicityCases) cases.push_back(publicity_check(c));
  cases.push_back(
      // The comment is looked at first: a sysop mends one thing at a time, in this order.
      CheckCase{
          "CommentBeforePublicity",
          [](Board& b) {
            b.comment.clear();
            b.publicity_path = "C:\\ADS\\GONE.TXT";
          },
          std::string("* ERROR: comment file not found or access denied!!! ") + kCommentPath});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Run, StampCheck, testing::ValuesIn(check_cases()),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                           // Gives readable names such as
                           // Run/StampCheck.FindsTheFirstNeedThatFails/CommentMissing in place of
                           // an index.
                           return info.param.name;
                         });

}  // namespace

namespace {

// A restamp's former publicity file, checked with the board's own before anything changes.
TEST(OldPublicityCheck, RefusesWhatNoCopyCanComeFromAndThePublicityFileItself) {
  ScratchFolder scratch;
  host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("CD")), scratch / "C");
  Files files(dos);
  scratch.write("C/ADS/PROMO.TXT", "publicity");
  scratch.write("C/ADS/OLD.TXT", "old publicity");
  scratch.write("C/ADS/EMPTY.TXT", "");
  scratch.write("C/ADS/FOLDER/X", "x");
  // Each pair is a path and the error expected for it, with an empty string for a path that is
  // accepted. The second row is the first in lower case, as DOS names ignore case.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\ADS\\OLD.TXT", ""},
      {"c:\\ads\\old.txt", ""},
      {"C:\\ADS\\PROMO.TXT",
       "* ERROR: old publicity file is the board's publicity file: name the former ones!!! "
       "(C:\\ADS\\PROMO.TXT)"},
      {"C:\\ADS\\EMPTY.TXT", "* ERROR: old publicity file is empty!!! (C:\\ADS\\EMPTY.TXT)"},
      {"C:\\ADS\\GONE.TXT",
       "* ERROR: old publicity file not found or not a plain file!!! (C:\\ADS\\GONE.TXT)"},
      {"C:\\ADS\\FOLDER",
       "* ERROR: old publicity file not found or not a plain file!!! (C:\\ADS\\FOLDER)"},
  };
  for (const auto& [path, expected] : cases) {
    std::optional<std::string> failure =
        StampChecks::old_publicity_failure(files, path, "c:\\ads\\promo.txt");
    EXPECT_EQ(failure.value_or(""), expected) << path;
  }
}

}  // namespace
