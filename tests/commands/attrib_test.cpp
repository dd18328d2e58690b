/*
 * Runs attrib in this process against a scratch folder whose C and D subfolders stand for drives,
 * and judges it by its status, by what it says and by the mode bits left on disk. Each test builds
 * its files, sets their modes, calls run_attrib and reads modes back with mode_of. Text on
 * standard error is compared whole, CR LF included, so a changed word or a changed order of
 * messages fails a test.
 */
#include "attrib/attrib.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch_folder.h"

namespace attrib {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

class Attrib : public ::testing::Test {
 protected:
  Attrib() : dos_(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C") {}

  // What attrib says; it only ever speaks of failures, on standard error.
  std::string run_attrib(const Words& arguments, int expected_status = 0) {
    common::Said said;
    EXPECT_EQ(run(dos_, arguments, said), expected_status) << said.err;
    EXPECT_EQ(said.out, "");
    return said.err;
  }

  mode_t mode_of(std::string_view relative) {
    // stat follows symbolic links, so asking for a link's name would give its target's mode; the
    // checks below name the targets themselves.
    struct stat info {};
    EXPECT_EQ(::stat((scratch_ / relative).c_str(), &info), 0) << relative;
    return info.st_mode & 0777;
  }

  void set_mode(std::string_view relative, mode_t mode) {
    ASSERT_EQ(::chmod((scratch_ / relative).c_str(), mode), 0);
  }

  // Declared before dos_, whose construction in the initialiser list already uses it.
  ScratchFolder scratch_;
  host::DosFileSystem dos_;
};

TEST_F(Attrib, MinusRGivesEveryMatchingFileItsOwnersWriteBit) {
  for (const char* name : {"D/UP/A.ZIP", "D/UP/B.ZIP", "D/UP/NOTE.TXT"}) {
    scratch_.write(name, "x");
    set_mode(name, 0444);
  }
  // The pattern's lower-case zip matches the upper-case names; 0444 gains only the owner's 0200
  // and becomes 0644.
  EXPECT_EQ(run_attrib({"-r", "D:\\UP\\*.zip"}), "");
  EXPECT_EQ(mode_of("D/UP/A.ZIP"), 0644u);
  EXPECT_EQ(mode_of("D/UP/B.ZIP"), 0644u);
  EXPECT_EQ(mode_of("D/UP/NOTE.TXT"), 0444u);  // not matched
}

TEST_F(Attrib, PlusRTakesAwayEveryWriteBit) {
  scratch_.write("D/UP/A.ZIP", "x");
  set_mode("D/UP/A.ZIP", 0666);
  run_attrib({"+R", "D:\\UP\\A.ZIP"});
  EXPECT_EQ(mode_of("D/UP/A.ZIP"), 0444u);
  // The way back is not symmetric: +R took 0666 to 0444, and -R returns 0200 alone, giving 0644
  // rather than 0666.
  run_attrib({"D:\\UP\\A.ZIP", "-R"});  // the order of the words does not matter
  EXPECT_EQ(mode_of("D/UP/A.ZIP"), 0644u);
}

TEST_F(Attrib, LeavesFoldersAlone) {
  fs::create_directories(scratch_ / "D/UP/SUB.ZIP");
  set_mode("D/UP/SUB.ZIP", 0555);
  scratch_.write("D/UP/A.ZIP", "x");
  set_mode("D/UP/A.ZIP", 0444);
  run_attrib({"-r", "D:\\UP\\*.ZIP"});
  EXPECT_EQ(mode_of("D/UP/SUB.ZIP"), 0555u);
  EXPECT_EQ(mode_of("D/UP/A.ZIP"), 0644u);
  // A pattern that matches folders only matches no file.
  EXPECT_EQ(run_attrib({"-r", "D:\\UP\\SUB.*"}, 1), "File not found - D:\\UP\\SUB.*\r\n");
}

TEST_F(Attrib, FailuresSayWhatDosSays) {
  // A.ZIP exists, so the cases that name it fail over their other words and not over a missing
  // file.
  scratch_.write("D/UP/A.ZIP", "x");
  struct Case {
    Words arguments;
    const char* message;
  };
  for (const Case& c : {
           Case{{"-r", "D:\\UP\\*.TXT"}, "File not found - D:\\UP\\*.TXT\r\n"},
           Case{{"-r", "D:\\NOWHERE\\*.ZIP"}, "Path not found\r\n"},
           Case{{"-r", "Q:\\*.ZIP"}, "Invalid drive\r\n"},
           Case{{"D:\\UP\\A.ZIP"}, "Required parameter missing\r\n"},
           Case{{"+a", "D:\\UP\\A.ZIP"}, "Invalid parameter - +A\r\n"},
           Case{{"-r", "/s", "D:\\UP\\A.ZIP"}, "Invalid switch - /S\r\n"},
           Case{{"-r", "D:\\UP\\A.ZIP", "D:\\UP\\B.ZIP"}, "Too many parameters - D:\\UP\\B.ZIP\r\n"},
       }) {
    EXPECT_EQ(run_attrib(c.arguments, 1), c.message) << c.arguments[0];
  }
}

// An uploader's links and second names of files outside the drives: attrib changes none of
// them nor what they lead to, says so for each, and still does the plain files.
TEST_F(Attrib, RefusesLinksAndSecondNamesAndDoesTheOthers) {
  scratch_.write("OUT/FILE.DAT", "f");
  scratch_.write("OUT/LOCKED.DAT", "l");
  scratch_.write("OUT/SHARED.DAT", "s");
  fs::create_directories(scratch_ / "OUT/FOLDER");
  set_mode("OUT/LOCKED.DAT", 0444);
  set_mode("OUT/SHARED.DAT", 0444);
  for (const auto& [target, name] : {std::pair{"OUT/FILE.DAT", "D/UP/TOFILE.ZIP"},
                                     std::pair{"OUT/LOCKED.DAT", "D/UP/TOLOCKED.ZIP"},
                                     std::pair{"OUT/FOLDER", "D/UP/TOFOLDER.ZIP"},
                                     std::pair{"OUT/NEW.DAT", "D/UP/DANGLING.ZIP"}}) {
    fs::create_directories((scratch_ / name).parent_path());
    fs::create_symlink(scratch_ / target, scratch_ / name);
  }
  // A hard link shares its inode with OUT/SHARED.DAT, so a mode set through HARD.ZIP would show on
  // the outside file.
  fs::create_hard_link(scratch_ / "OUT/SHARED.DAT", scratch_ / "D/UP/HARD.ZIP");
  scratch_.write("D/UP/A.ZIP", "a");
  scratch_.write("D/UP/B.ZIP", "b");
  set_mode("D/UP/A.ZIP", 0444);
  set_mode("D/UP/B.ZIP", 0444);

  std::string refused;
  // The expected lines follow match, since a folder need not list its entries in the order they
  // were made.
  host::Result<std::vector<host::DosEntry>> matches = dos_.match("D:\\UP\\*.ZIP");
  ASSERT_TRUE(matches);
  for (const host::DosEntry& entry : *matches) {
    if (entry.dos_name != "A.ZIP" && entry.dos_name != "B.ZIP") {
      refused += "Access denied - D:\\UP\\" + entry.dos_name + "\r\n";
    }
  }
  // Four symbolic links, one hard link and two plain files: 4 + 1 + 2 = 7.
  ASSERT_EQ(matches->size(), 7u);  // every kind of name is listed, so each must be refused
  // -r goes first because A.ZIP and B.ZIP start at 0444: it lifts them to 0644, and +r then has a
  // bit to take away.
  for (const char* setting : {"-r", "+r"}) {
    EXPECT_EQ(run_attrib({setting, "D:\\UP\\*.ZIP"}, 1), refused) << setting;
    mode_t done = std::string_view(setting) == "-r" ? 0644u : 0444u;
    EXPECT_EQ(mode_of("D/UP/A.ZIP"), done) << setting;
    EXPECT_EQ(mode_of("D/UP/B.ZIP"), done) << setting;
    // The outside modes differ so that either setting would leave a trace: +r would take FILE.DAT
    // to 0444, and -r would take LOCKED.DAT to 0644.
    EXPECT_EQ(mode_of("OUT/FILE.DAT"), 0644u) << setting;
    EXPECT_EQ(mode_of("OUT/LOCKED.DAT"), 0444u) << setting;
    EXPECT_EQ(mode_of("OUT/SHARED.DAT"), 0444u) << setting;
    EXPECT_EQ(mode_of("OUT/FOLDER"), 0755u) << setting;
    EXPECT_FALSE(scratch_.exists("OUT/NEW.DAT"));
  }
}

TEST_F(Attrib, ANameWithALeadingDashIsAName) {
  scratch_.write("C/-RF.ZIP", "x");
  set_mode("C/-RF.ZIP", 0444);
  run_attrib({"-r", "-RF.ZIP"});
  EXPECT_EQ(mode_of("C/-RF.ZIP"), 0644u);
}

}  // namespace
}  // namespace attrib
