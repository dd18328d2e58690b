#include "command/internal_commands.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "support/scratch_folder.h"

namespace command {
namespace {

namespace fs = std::filesystem;

// Drive C is the working folder, drive D the uploads.
class InternalCommands : public ::testing::Test {
 protected:
  InternalCommands()
      : dos_(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C") {}

  Said dir_of(const Words& arguments, int expected_status = 0) {
    Said said;
    EXPECT_EQ(dir(dos_, arguments, said), expected_status) << said.err;
    return said;
  }

  // `copy` with the answer to an overwrite question waiting on its input; the question that
  // it asked is kept in `prompt_`.
  Said copy_of(const Words& arguments, int expected_status = 0, std::string_view answer = "") {
    int input[2], prompt[2];
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(prompt), 0);
    EXPECT_EQ(::write(input[1], answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    ::close(input[1]);
    Said said;
    EXPECT_EQ(copy(dos_, arguments, input[0], prompt[1], said), expected_status) << said.err;
    ::close(input[0]);
    ::close(prompt[1]);
    char bytes[256];
    ssize_t got = ::read(prompt[0], bytes, sizeof bytes);
    prompt_.assign(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(prompt[0]);
    return said;
  }

  bool exists(std::string pattern, bool negated = false) {
    return exist_test_holds(dos_, ExistTest{negated, std::move(pattern)});
  }

  void make_read_only(std::string_view relative) {
    // A failed ASSERT in a helper returns from the helper only; the test that called it goes on.
    ASSERT_EQ(::chmod((scratch_ / relative).c_str(), 0444), 0);
  }

  ScratchFolder scratch_;
  host::DosFileSystem dos_;
  std::string prompt_;
};

TEST_F(InternalCommands, ExistHoldsWhenAnythingMatches) {
  scratch_.write("D/UP/A.ZIP", "a");
  fs::create_directories(scratch_ / "D/FOLDERS/INNER.ZIP");
  fs::create_directories(scratch_ / "D/EMPTY");
  scratch_.write("D/EMPTY/.HIDDEN.ZIP", "h");

  struct Case {
    const char* pattern;
    bool holds;
  };
  for (const Case& c : {
           Case{"D:\\UP\\*.zip", true},
           Case{"d:\\up\\a.zip", true},
           Case{"D:\\UP\\A.*", true},
           Case{"D:\\UP\\*.TXT", false},
           Case{"D:\\UP\\B.ZIP", false},
           Case{"D:\\FOLDERS\\*.ZIP", true},  // a folder is something that matches
           Case{"D:\\EMPTY\\*.ZIP", false},   // hidden entries match nothing
           Case{"D:\\NOWHERE\\*.ZIP", false},
           Case{"Q:\\UP\\*.ZIP", false},      // no such drive
           Case{"D:\\UP\\A+B.ZIP", false},    // a bad name names nothing
           Case{"NUL", true},                 // devices are always there
       }) {
    EXPECT_EQ(exists(c.pattern), c.holds) << c.pattern;
    // Negation is the plain opposite even where the pattern cannot be looked up: for Q:\UP\*.ZIP
    // exist is false, so not exist holds.
    EXPECT_EQ(exists(c.pattern, true), !c.holds) << "not " << c.pattern;
  }
}

TEST_F(InternalCommands, DirListsBareNamesEachEndedByCrLf) {
  scratch_.write("D/UP/B.ZIP", "b");
  scratch_.write("D/UP/A.ZIP", "a");
  scratch_.write("D/UP/NOTE.TXT", "n");
  fs::create_directories(scratch_ / "D/UP/SUB.ZIP");
  scratch_.write("D/UP/.SEEN.ZIP", "hidden");

  Said said = dir_of({"D:\\UP\\*.zip", "/B"});
  EXPECT_EQ(said.err, "");
  const std::string& listing = said.out;
  std::string expected;
  // The expected text comes from match itself, as a folder's order is not known beforehand; the
  // searches below then pin the names, so that a match that lost entries could not agree unnoticed
  // with a dir that lost the same ones.
  host::Result<std::vector<host::DosEntry>> matches = dos_.match("D:\\UP\\*.ZIP");
  ASSERT_TRUE(matches);
  for (const host::DosEntry& entry : *matches) expected += entry.dos_name + "\r\n";
  EXPECT_EQ(listing, expected);  // the folder's order, folders included
  for (const char* name : {"A.ZIP\r\n", "B.ZIP\r\n", "SUB.ZIP\r\n"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(listing.find("TXT"), std::string::npos);
  EXPECT_EQ(listing.find("SEEN"), std::string::npos);
}

TEST_F(InternalCommands, DirOfAFolderListsWhatItHolds) {
  scratch_.write("D/UP/A.ZIP", "a");
  for (const Words& arguments : {Words{"D:\\UP", "/B"}, Words{"D:\\UP\\", "/b"}}) {
    EXPECT_EQ(dir_of(arguments).out, "A.ZIP\r\n") << arguments[0];
  }
  scratch_.write("C/HERE.TXT", "h");
  EXPECT_EQ(dir_of({"/B"}).out, "HERE.TXT\r\n");  // the current directory
}

TEST_F(InternalCommands, DirFailuresGoToStandardErrorWithTheirNumbers) {
  // This makes the folder D:\UP exist, so a pattern without a match there gives 53, while the
  // absent D:\NOWHERE gives 76.
  scratch_.write("D/UP/A.ZIP", "a");
  // A failure's status is the DOS error number of the file operation that failed; a wrong word
  // is the interpreter's own failure, 1. Nothing of either may reach a list file.
  struct Case {
    Words arguments;
    const char* message;
    int status;
  };
  // The text alone does not tell the failures apart: a bad name such as A+B.ZIP says the same as a
  // missing file but returns 64 instead of 53.
  for (const Case& c : {
           Case{{"D:\\UP\\*.TXT", "/B"}, "File not found\r\n", 53},
           Case{{"D:\\UP\\B.ZIP", "/B"}, "File not found\r\n", 53},
           Case{{"D:\\NOWHERE\\*.ZIP", "/B"}, "Path not found\r\n", 76},
           Case{{"Q:\\*.ZIP", "/B"}, "Invalid drive\r\n", 68},
           Case{{"D:\\UP\\A+B.ZIP", "/B"}, "File not found\r\n", 64},
           Case{{"D:\\UP\\*.ZIP", "/W"}, "Invalid switch - /W\r\n", 1},
           Case{{"/X.zip", "/B"}, "Invalid switch - /X.ZIP\r\n", 1},
           Case{{"D:\\UP\\*.ZIP", "D:\\UP\\A.ZIP", "/B"}, "Too many parameters - D:\\UP\\A.ZIP\r\n", 1},
       }) {
    Said said = dir_of(c.arguments, c.status);
    EXPECT_EQ(said.err, c.message) << c.arguments[0];
    EXPECT_EQ(said.out, "") << c.arguments[0];
  }
}

// Uploads that are no files: a folder, a FIFO, a socket, a dangling link, a link to a folder
// outside, a link to itself. Each is listed by its name (no entry is opened, so nothing
// waits on a FIFO), and no odd entry fails the listing of the others.
TEST_F(InternalCommands, DirAndExistOverEntriesThatAreNoFiles) {
  scratch_.write("D/UP/A.ZIP", "a");
  scratch_.write("OUT/FOLDER/INSIDE.ZIP", "not an upload");
  fs::create_directories(scratch_ / "D/UP/FOLDER.ZIP");
  ASSERT_EQ(::mkfifo((scratch_ / "D/UP/FIFO.ZIP").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (scratch_ / "D/UP/SOCKET.ZIP").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(scratch_ / "OUT/NOWHERE.ZIP", scratch_ / "D/UP/DANGLING.ZIP");
  fs::create_directory_symlink(scratch_ / "OUT/FOLDER", scratch_ / "D/UP/TOFOLDER.ZIP");
  fs::create_symlink("LOOP.ZIP", scratch_ / "D/UP/LOOP.ZIP");
  // The scratch folder's clean-up asks each entry whether it is a folder, which a loop fails.
  struct Unlooped {
    fs::path loop;
    ~Unlooped() { ::unlink(loop.c_str()); }
  } unlooped{scratch_ / "D/UP/LOOP.ZIP"};

  const std::vector<std::string> names = {"A.ZIP",        "DANGLING.ZIP", "FIFO.ZIP",
                                          "FOLDER.ZIP",   "LOOP.ZIP",     "SOCKET.ZIP",
                                          "TOFOLDER.ZIP"};
  Said listed = dir_of({"D:\\UP\\*.ZIP", "/B"});
  EXPECT_EQ(listed.err, "");
  std::string expected;
  for (const std::string& name : names) expected += name + "\r\n";
  EXPECT_EQ(listed.out, expected);  // host names in byte order, here the DOS names' order
  EXPECT_TRUE(exists("D:\\UP\\*.ZIP"));

  for (const std::string& name : names) {
    std::string path = "D:\\UP\\" + name;
    EXPECT_TRUE(exists(path)) << name;
    if (name == "FOLDER.ZIP") continue;  // a folder's name lists what it holds
    // A link to a folder is listed as itself: what lies behind it is no upload of D:\UP.
    Said one = dir_of({path, "/B"});
    EXPECT_EQ(one.out, name + "\r\n");
    EXPECT_EQ(one.err, "");
  }
  EXPECT_EQ(dir_of({"D:\\UP\\FOLDER.ZIP", "/B"}, 53).err, "File not found\r\n");
  ::close(sock);
}

// The interpreter's lines of a run (`if exist ... dir ...`) list a folder from its name table,
// without a look at each entry: every line must still see the folder as it is by its turn.
TEST_F(InternalCommands, ExistAndDirSeeTheFolderAsItIsByTheirTurn) {
  fs::path up = scratch_ / "D/UP";
  scratch_.write("D/UP/A.ZIP", "a");
  struct stat before {};
  ASSERT_EQ(::stat(up.c_str(), &before), 0);
  EXPECT_EQ(dir_of({"D:\\UP\\*.ZIP"}).out, "A.ZIP\r\n");
  // A file that arrives within the same tick of the folder's clock leaves its time as it was.
  scratch_.write("D/UP/b.zip", "b");
  timespec same_tick[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, up.c_str(), same_tick, 0), 0);
  EXPECT_TRUE(exists("D:\\UP\\B*.ZIP"));
  EXPECT_EQ(dir_of({"D:\\UP\\*.ZIP"}).out, "A.ZIP\r\nB.ZIP\r\n");

  // A settled folder whose table is kept: a file taken away is no longer listed.
  timespec an_hour_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, up.c_str(), an_hour_ago, 0), 0);
  EXPECT_EQ(dir_of({"D:\\UP\\*.ZIP"}).out, "A.ZIP\r\nB.ZIP\r\n");
  ASSERT_EQ(::unlink((up / "A.ZIP").c_str()), 0);
  EXPECT_FALSE(exists("D:\\UP\\A*.ZIP"));
  EXPECT_EQ(dir_of({"D:\\UP\\*.ZIP"}).out, "B.ZIP\r\n");
  ASSERT_EQ(::unlink((up / "b.zip").c_str()), 0);
  EXPECT_FALSE(exists("D:\\UP\\*.ZIP"));
  EXPECT_EQ(dir_of({"D:\\UP\\*.ZIP"}, 53).err, "File not found\r\n");
}

TEST_F(InternalCommands, CopyIsAByteCopyThatKeepsTheDate) {
  // Every byte value, CR LF and Ctrl-Z among them: nothing is taken as text.
  std::string bytes;
  // 768 bytes, each value three times; a copy that took Ctrl-Z (26) for the end of a text would
  // leave only the first 26.
  for (int i = 0; i < 3 * 256; ++i) bytes += static_cast<char>(i % 256);
  scratch_.write("C/ADS/PROMO.TXT", bytes);
  // Entry 0 is the access time and entry 1 the modification time, which is the one compared below;
  // being old, it cannot equal the moment of the copy by chance.
  struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch_ / "C/ADS/PROMO.TXT").c_str(), old_times, 0), 0);

  Said said = copy_of({"/Y", "C:\\ADS\\PROMO.TXT", "Q7ZK03LB.TXT"});
  EXPECT_EQ(said.out, "        1 file(s) copied\r\n");
  EXPECT_EQ(said.err, "");
  EXPECT_EQ(scratch_.read("C/Q7ZK03LB.TXT"), bytes);
  EXPECT_EQ(fs::last_write_time(scratch_ / "C/Q7ZK03LB.TXT"),
            fs::last_write_time(scratch_ / "C/ADS/PROMO.TXT"));
}

TEST_F(InternalCommands, CopyWithYOverwritesALongerTarget) {
  scratch_.write("C/ADS/PROMO.TXT", "short");
  // The old target has 40 bytes and the source 5, so a copy that did not truncate would leave 35
  // old bytes behind.
  scratch_.write("C/Q7ZK03LB.TXT", "a much longer file that was there before");
  copy_of({"/y", "c:\\ads\\promo.txt", "q7zk03lb.txt"});
  EXPECT_EQ(scratch_.read("C/Q7ZK03LB.TXT"), "short");
}

TEST_F(InternalCommands, CopyIntoAFolderOrWithoutTarget) {
  scratch_.write("D/UP/A.ZIP", "archive");
  fs::create_directories(scratch_ / "C/INTO");
  copy_of({"/Y", "D:\\UP\\A.ZIP", "C:\\INTO"});
  EXPECT_EQ(scratch_.read("C/INTO/A.ZIP"), "archive");
  copy_of({"/Y", "D:\\UP\\A.ZIP"});
  EXPECT_EQ(scratch_.read("C/A.ZIP"), "archive");
}

TEST_F(InternalCommands, CopyWithoutYAsksBeforeOverwriting) {
  scratch_.write("C/SRC.TXT", "new");
  scratch_.write("C/DST.TXT", "old");
  // A declined overwrite is no failure: the prompt and the count stay on standard output.
  Said declined = copy_of({"SRC.TXT", "DST.TXT"}, 0, "n\r\n");
  EXPECT_EQ(prompt_, "Overwrite DST.TXT (Yes/No/All)?");  // written before the answer is read
  EXPECT_EQ(declined.out, "\r\n        0 file(s) copied\r\n");
  EXPECT_EQ(declined.err, "");
  EXPECT_EQ(scratch_.read("C/DST.TXT"), "old");
  copy_of({"SRC.TXT", "DST.TXT"}, 0, "");  // no answer at all is no
  EXPECT_EQ(scratch_.read("C/DST.TXT"), "old");
  copy_of({"SRC.TXT", "DST.TXT"}, 0, "y\r\n");
  EXPECT_EQ(scratch_.read("C/DST.TXT"), "new");
  scratch_.write("C/OTHER.TXT", "other");
  EXPECT_EQ(copy_of({"OTHER.TXT", "FRESH.TXT"}).out, "        1 file(s) copied\r\n");  // nothing to ask
}

TEST_F(InternalCommands, CopyRefusalsLeaveFilesAsTheyWere) {
  scratch_.write("C/SRC.TXT", "source");
  scratch_.write("C/LOCKED.TXT", "locked");
  make_read_only("C/LOCKED.TXT");
  fs::create_directories(scratch_ / "C/FOLDER");

  struct Case {
    Words arguments;
    const char* message;
    int status;
  };
  for (const Case& c : {
           Case{{"/Y", "MISSING.TXT", "NEW.TXT"}, "File not found", 53},
           Case{{"/Y", "D:\\NOWHERE\\X.TXT", "NEW.TXT"}, "Path not found", 76},
           Case{{"/Y", "Q:\\X.TXT", "NEW.TXT"}, "Invalid drive", 68},
           Case{{"/Y", "FOLDER", "NEW.TXT"}, "File not found", 53},
           Case{{"/Y", "SRC.TXT", "SRC.TXT"}, "File cannot be copied onto itself", 1},
           Case{{"/Y", "src.txt", "C:\\SRC.TXT"}, "File cannot be copied onto itself", 1},
           Case{{"/Y", "SRC.TXT", "LOCKED.TXT"}, "Access denied", 75},
           Case{{"/Y", "SRC.TXT", "C:\\NOWHERE\\NEW.TXT"}, "Path not found", 76},
       }) {
    Said said = copy_of(c.arguments, c.status);
    EXPECT_EQ(said.err, std::string(c.message) + "\r\n") << c.arguments[1];
    // The count is output, which a line's "> nul" sends nowhere.
    EXPECT_EQ(said.out, "        0 file(s) copied\r\n") << c.arguments[1];
  }
  EXPECT_EQ(scratch_.read("C/SRC.TXT"), "source");
  EXPECT_EQ(scratch_.read("C/LOCKED.TXT"), "locked");
  EXPECT_FALSE(scratch_.exists("C/NEW.TXT"));
}

// The copy's target is the board's own file: a symbolic link (to a file, a read-only file, a
// folder, or dangling) or a second name of a file elsewhere is refused, and nothing outside
// the drives changes. Its source may be a link.
TEST_F(InternalCommands, CopyNeverWritesThroughALinkOrASecondName) {
  scratch_.write("C/SRC.TXT", "source");
  scratch_.write("OUT/FILE.DAT", "outside");
  scratch_.write("OUT/LOCKED.DAT", "locked");
  scratch_.write("OUT/SHARED.DAT", "shared");
  make_read_only("OUT/LOCKED.DAT");
  fs::create_directories(scratch_ / "OUT/FOLDER");
  fs::create_symlink(scratch_ / "OUT/FILE.DAT", scratch_ / "C/TOFILE.TXT");
  fs::create_symlink(scratch_ / "OUT/LOCKED.DAT", scratch_ / "C/TOLOCKED.TXT");
  fs::create_symlink(scratch_ / "OUT/FOLDER", scratch_ / "C/TOFOLDER");
  fs::create_symlink(scratch_ / "OUT/NEW.DAT", scratch_ / "C/DANGLING.TXT");
  fs::create_hard_link(scratch_ / "OUT/SHARED.DAT", scratch_ / "C/HARD.TXT");

  for (const char* target : {"TOFILE.TXT", "TOLOCKED.TXT", "TOFOLDER", "DANGLING.TXT",
                             "HARD.TXT", "tofolder\\", "C:\\DANGLING.TXT"}) {
    for (const char* overwrite : {"/Y", "/-Y"}) {
      Said said = copy_of({overwrite, "SRC.TXT", target}, 75, "y\r\n");
      EXPECT_EQ(said.err, "Access denied\r\n") << target;
      EXPECT_EQ(said.out, "        0 file(s) copied\r\n") << target;
      EXPECT_EQ(prompt_, "") << target;  // refused before any question
    }
  }
  EXPECT_EQ(scratch_.read("OUT/FILE.DAT"), "outside");
  EXPECT_EQ(scratch_.read("OUT/LOCKED.DAT"), "locked");
  EXPECT_EQ(scratch_.read("OUT/SHARED.DAT"), "shared");
  EXPECT_TRUE(fs::is_empty(scratch_ / "OUT/FOLDER"));
  EXPECT_FALSE(fs::exists(scratch_ / "OUT/NEW.DAT"));
  EXPECT_TRUE(fs::is_symlink(scratch_ / "C/DANGLING.TXT"));

  copy_of({"/Y", "TOFILE.TXT", "READ.TXT"});
  EXPECT_EQ(scratch_.read("C/READ.TXT"), "outside");
}

TEST_F(InternalCommands, CopyWordErrors) {
  scratch_.write("C/SRC.TXT", "source");
  struct Case {
    Words arguments;
    const char* message;
  };
  for (const Case& c : {
           Case{{"/Y"}, "Required parameter missing\r\n"},
           Case{{"/Y", "SRC.TXT", "A.TXT", "B.TXT"}, "Too many parameters - B.TXT\r\n"},
           Case{{"/Q", "SRC.TXT", "A.TXT"}, "Invalid switch - /Q\r\n"},
       }) {
    // A wrong word ends copy with its message alone: no count line follows, unlike the refusals
    // above.
    Said said = copy_of(c.arguments, 1);
    EXPECT_EQ(said.err, c.message);
    EXPECT_EQ(said.out, "");
  }
  EXPECT_FALSE(scratch_.exists("C/A.TXT"));
}

TEST_F(InternalCommands, CopyToNulWritesNothing) {
  scratch_.write("C/SRC.TXT", "source");
  EXPECT_EQ(copy_of({"/Y", "SRC.TXT", "NUL"}).out, "        1 file(s) copied\r\n");
  // NUL counts as a copied file in the message, yet must not appear as a real file of that name on
  // drive C.
  EXPECT_FALSE(scratch_.exists("C/NUL"));
}

}  // namespace
}  // namespace command
