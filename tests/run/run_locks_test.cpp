// The run's folder locks: each folder locked once, in the one order of device and inode, a wait
// told on the screen. Held locks are flock locks, so a second open file of the folder sees them.
#include "run/run_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "host/console/video.h"
#include "host/system/stop_signals.h"
#include "run/console_screen.h"
#include "support/memory_output.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Whether another open file of the folder finds it locked.
bool locked(const fs::path& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return taken;
}

ino_t inode(const fs::path& folder) {
  struct stat info {};
  stat(folder.c_str(), &info);
  return info.st_ino;
}

class RunLocksTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / "A");
    fs::create_directories(scratch_ / "B");
    fs::create_directory_symlink(scratch_ / "A", scratch_ / "alias");
  }
  // Text printed to the redirected output.
  std::string printed() { return out_.bytes(); }

  ScratchFolder scratch_;
  host::Video video_;
  MemoryOutput out_;
  ConsoleScreen screen_{video_, out_.file()};
};

TEST_F(RunLocksTest, EveryFolderIsLockedOnceWithoutAWord) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // below the scratch folder
  };
  const Case cases[] = {
      {"two folders", {"A", "B"}},
      {"one folder named twice", {"A", "alias"}},  // a second lock of it would wait for ever
      {"a folder that is not there", {"A", "missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RunLocks::Folder> folders;
    for (const std::string& name : c.folders) folders.push_back({scratch_ / name, name});
    {
      RunLocks locks;
      ASSERT_TRUE(locks.take(screen_, folders));
      EXPECT_TRUE(locked(scratch_ / "A"));
      EXPECT_EQ(locked(scratch_ / "B"), c.folders[1] == "B");
    }
    EXPECT_FALSE(locked(scratch_ / "A"));  // gone with the object
    EXPECT_EQ(printed(), "");
  }
}

// Two runs that name the folders in opposite orders must not each hold one and wait for the
// other: while it waits for the held folder, a run already holds the one that comes first.
TEST_F(RunLocksTest, AWaitingRunHoldsTheFoldersBeforeItAndSaysWhatItWaitsFor) {
  fs::path first = scratch_ / "A", second = scratch_ / "B";
  if (inode(first) > inode(second)) std::swap(first, second);
  int other = open(second.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX), 0);

  int said[2];
  ASSERT_EQ(pipe(said), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(other);
    host::Video video;
    std::FILE* out = fdopen(said[1], "w");
    ConsoleScreen screen(video, out);
    RunLocks locks;
    bool taken = locks.take(screen, {{second, "C:\\SECOND"}, {first, "C:\\FIRST"}});
    std::fclose(out);
    _exit(taken ? 0 : 1);
  }
  close(said[1]);
  std::string text;
  const std::string waiting = "* Wait for the run in C:\\SECOND to end...";
  char byte;
  while (text.size() < waiting.size() && read(said[0], &byte, 1) == 1) text += byte;
  EXPECT_EQ(text, waiting);
  EXPECT_TRUE(locked(first));
  close(other);  // the other run ends
  while (read(said[0], &byte, 1) == 1) text += byte;
  close(said[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, waiting + " Ok!\r\n");
}

TEST_F(RunLocksTest, AStopWhileWaitingGivesUpWithNothingHeld) {
  int other = open((scratch_ / "B").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    host::install_stop_signals();
    host::Video video;
    std::FILE* out = fdopen(said[1], "w");
    ConsoleScreen screen(video, out);
    RunLocks locks;
    bool taken = locks.take(screen, {{scratch_ / "B", "D:\\UPLOAD"}});
    std::fclose(out);
    _exit(taken ? 1 : 0);
  }
  close(said[1]);
  std::string text;
  char byte;
  while (text.find("...") == std::string::npos && read(said[0], &byte, 1) == 1) text += byte;
  kill(pid, SIGTERM);
  while (read(said[0], &byte, 1) == 1) text += byte;
  close(said[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "* Wait for the run in D:\\UPLOAD to end... Abort!\r\n");
  close(other);
}

}  // namespace
