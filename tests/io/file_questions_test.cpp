// What the layers above ask Files about names, without opening or changing a file, and the
// read-only open and the quiet delete that the checks and the end of a run use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "io/file_names.h"
#include "io/files.h"
#include "io/run_error.h"
#include "support/scratch_folder.h"

using io::ByteFile;
using io::Files;
using io::RunError;
using io::is_command_word;

namespace {

namespace fs = std::filesystem;
using host::DosError;

DosError error_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const RunError& e) {
    return e.code();
  }
  return DosError::None;
}

class FileQuestions : public testing::Test {
 protected:
  FileQuestions() {
    scratch.write("C/A.ZIP", "archive");
    scratch.write("C/DIR/IN.ZIP", "archive in a folder");
  }
  ScratchFolder scratch;
  host::DosFileSystem dos{host::DriveMap::parse(scratch.drives("CD")), scratch / "C"};
  Files files{dos};
};

// The numbers are those that an open of the same name raises (see the open tests).
TEST_F(FileQuestions, ANamesErrorIsTheOneItsOpenWouldRaise) {
  struct Case {
    std::string_view name;
    DosError error;
  };
  for (const Case& c : {Case{"", DosError::BadFileNameOrNumber},
                        Case{"C:\\A+B.ZIP", DosError::BadFileName},
                        Case{"C:\\*.ZIP", DosError::BadFileName},
                        Case{"C:\\A..ZIP", DosError::BadFileName},
                        Case{"Q:\\A.ZIP", DosError::DeviceUnavailable},
                        Case{"C:\\NOWHERE\\A.ZIP", DosError::PathNotFound},
                        Case{"C:\\NEW.ZIP", DosError::None},  // not there yet: a create makes it
                        Case{"a.zip", DosError::None}}) {
    EXPECT_EQ(files.name_error(c.name), c.error) << c.name;
    EXPECT_EQ(error_of([&] { files.check_name(c.name); }), c.error) << c.name;
  }
  EXPECT_FALSE(scratch.exists("C/NEW.ZIP"));
}

TEST_F(FileQuestions, OnlyAnExistingFileIsAFileFoldersAndDevicesAreNot) {
  struct Case {
    std::string_view name;
    bool located, exists, file;
  };
  for (const Case& c : {Case{"A.ZIP", true, true, true}, Case{"C:\\DIR\\IN.ZIP", true, true, true},
                        Case{"DIR", true, true, false}, Case{"NUL", true, true, false},
                        Case{"C:\\DIR\\NUL.ZIP", true, true, false},
                        Case{"GONE.ZIP", true, false, false}, Case{"Q:\\A.ZIP", false, false, false},
                        Case{"NOWHERE\\A.ZIP", false, false, false}}) {
    std::optional<host::DosEntry> entry = files.locate(c.name);
    EXPECT_EQ(entry.has_value(), c.located) << c.name;
    EXPECT_EQ(entry && entry->exists, c.exists) << c.name;
    EXPECT_EQ(files.has_file(c.name), c.file) << c.name;
  }
  EXPECT_EQ(files.locate("A.ZIP")->host_path, scratch / "C" / "A.ZIP");
}

TEST_F(FileQuestions, APatternMatchesFoldersTooAndNothingInAMissingFolder) {
  struct Case {
    std::string_view pattern;
    bool any;
  };
  for (const Case& c : {Case{"*.ZIP", true}, Case{"DIR", true}, Case{"*.*", true},
                        Case{"*.TXT", false}, Case{"C:\\NOWHERE\\*.ZIP", false},
                        Case{"Q:\\*.ZIP", false}, Case{"A+B.*", false}}) {
    EXPECT_EQ(files.matches_any(c.pattern), c.any) << c.pattern;
  }
}

// What goes into a command line: one word, and a name that the run itself would take. A drive
// or folder that is missing is the commands' to find ("if exist" says nothing).
TEST_F(FileQuestions, APathForTheCommandLinesIsOneWordThatKeepsTheNameRules) {
  struct Case {
    std::string_view path, then;
    bool refused;
  };
  for (const Case& c : {Case{"D:\\UPLOAD\\", "*.zip", false}, Case{"d:\\up\\", "*.zip", false},
                        Case{"Q:\\UPLOAD\\", "*.zip", false},
                        Case{"C:\\NOWHERE\\", "*.zip", false},
                        Case{"C:\\ADS\\PROMO.TXT", "", false},
                        Case{"D:\\MY UPLOAD\\", "*.zip", true}, Case{"D:\\UP>X\\", "*.zip", true},
                        Case{"D:\\..\\", "*.zip", true}, Case{"D:\\A..B\\", "*.zip", true},
                        Case{"C:\\ADS\\A..TXT", "", true}, Case{"C:\\AD\x7f\\P.TXT", "", true},
                        Case{"C:\\A*\\", "*.zip", true}}) {
    DosError error = error_of([&] { files.check_command_path(c.path, c.then); });
    EXPECT_EQ(error, c.refused ? DosError::BadFileName : DosError::None) << c.path << c.then;
  }
}

// DEL moves no cursor but is no printable character either: the interpreter must never get one.
TEST(CommandWord, ControlCharactersDelIncludedAreNoPartOfAWord) {
  for (char c : {'\x01', '\t', '\r', '\n', '\x1b', '\x7f'}) {
    EXPECT_FALSE(is_command_word(std::string("D:\\UP") + c + "\\")) << int(c);
  }
  EXPECT_TRUE(is_command_word("D:\\\x80\xff\\"));  // code page 850 letters are part of words
}

TEST_F(FileQuestions, ThePinnedFolderMustBeAFolderThatIsThere) {
  EXPECT_EQ(files.pin_folder("C:\\DIR"), DosError::None);
  EXPECT_EQ(files.pin_folder("C:\\A.ZIP"), DosError::PathNotFound);
  EXPECT_EQ(files.pin_folder("C:\\NOWHERE"), DosError::PathNotFound);
  EXPECT_EQ(files.pin_folder("Q:\\UP"), DosError::DeviceUnavailable);
  EXPECT_TRUE(fs::equivalent(files.working_folder(), scratch / "C"));
}

TEST_F(FileQuestions, AReadOnlyOpenChangesNothingAndCreatesNothing) {
  ASSERT_EQ(::chmod((scratch / "C" / "A.ZIP").c_str(), 0444), 0);
  ByteFile file = files.open_read_only("A.ZIP");
  EXPECT_EQ(file.size(), 7);
  EXPECT_EQ(file.read_at(1, 7), "archive");
  EXPECT_EQ(error_of([&] { file.write_at(1, 'X'); }), DosError::PathFileAccessError);
  file.close();
  EXPECT_EQ(scratch.read("C/A.ZIP"), "archive");

  struct Case {
    std::string_view name;
    DosError error;
  };
  for (const Case& c : {Case{"GONE.ZIP", DosError::FileNotFound},
                        Case{"NOWHERE\\A.ZIP", DosError::PathNotFound},
                        Case{"DIR", DosError::PathFileAccessError},
                        Case{"NUL", DosError::PathFileAccessError}}) {
    EXPECT_EQ(error_of([&] { files.open_read_only(c.name).close(); }), c.error) << c.name;
  }
  EXPECT_FALSE(scratch.exists("C/GONE.ZIP"));
}

TEST_F(FileQuestions, AQuietDeleteTakesAReadOnlyFileAndLeavesFoldersAlone) {
  scratch.write("C/Q7ZK03LB.TXT", "copy");
  ASSERT_EQ(::chmod((scratch / "C" / "Q7ZK03LB.TXT").c_str(), 0444), 0);
  EXPECT_TRUE(files.discard("Q7ZK03LB.TXT"));
  EXPECT_FALSE(scratch.exists("C/Q7ZK03LB.TXT"));
  EXPECT_TRUE(files.discard("Q7ZK03LB.TXT"));  // gone already: nothing is left, as it should be
  EXPECT_TRUE(files.discard("DIR"));
  EXPECT_TRUE(scratch.exists("C/DIR/IN.ZIP"));
  EXPECT_TRUE(files.discard("Q:\\X.TXT"));
}

}  // namespace
