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
#include <functional>
#include <string>
#include <vector>

#include "host/console/video.h"
#include "host/system/stop_signals.h"
#include "run/console_screen.h"
#include "support/memory_output.h"
#include "support/scratch_folder.h"

using run::ConsoleScreen;
using run::RunLocks;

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

  // Another run, in a child process that takes `folders` with its screen's output on a pipe;
  // it exits 0 when take() gave `expected` (a stop is sent with SIGTERM). Returns its pid, and
  // `said` is the pipe's reading end. The child closes `held`, this process's lock, so that
  // the lock ends when this process closes it.
  pid_t run_in_a_child(const std::vector<RunLocks::Folder>& folders, bool expected, int held,
                       int& said) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(held);
      host::install_stop_signals();
      host::Video video;
      std::FILE* out = fdopen(pipe_ends[1], "w");
      ConsoleScreen screen(video, out);
      RunLocks locks;
      bool taken = locks.take(screen, folders);
      std::fclose(out);
      _exit(taken == expected ? 0 : 1);
    }
    close(pipe_ends[1]);
    said = pipe_ends[0];
    return pid;
  }

  // Reads from `fd` onto `text` until `done` holds for it or the writer is gone.
  static void read_until(int fd, std::string& text,
                         const std::function<bool(const std::string&)>& done) {
    char byte;
    while (!done(text) && read(fd, &byte, 1) == 1) text += byte;
  }

  // The child's exit status, once it has ended; -1 when it did not exit by itself.
  static int exit_status_of(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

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

  int said = -1;
  pid_t pid = run_in_a_child({{second, "C:\\SECOND"}, {first, "C:\\FIRST"}}, true, other, said);
  ASSERT_GE(pid, 0);
  std::string text;
  const std::string waiting = "* Wait for the run in C:\\SECOND to end...";
  read_until(said, text, [&](const std::string& t) { return t.size() >= waiting.size(); });
  EXPECT_EQ(text, waiting);
  EXPECT_TRUE(locked(first));
  close(other);  // the other run ends
  read_until(said, text, [](const std::string&) { return false; });
  close(said);
  EXPECT_EQ(exit_status_of(pid), 0);
  EXPECT_EQ(text, waiting + " Ok!\r\n");
}

TEST_F(RunLocksTest, AStopWhileWaitingGivesUpWithNothingHeld) {
  int other = open((scratch_ / "B").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  int said = -1;
  pid_t pid = run_in_a_child({{scratch_ / "B", "D:\\UPLOAD"}}, false, other, said);
  ASSERT_GE(pid, 0);
  std::string text;
  read_until(said, text, [](const std::string& t) { return t.find("...") != std::string::npos; });
  kill(pid, SIGTERM);
  read_until(said, text, [](const std::string&) { return false; });
  close(said);
  EXPECT_EQ(exit_status_of(pid), 0);
  EXPECT_EQ(text, "* Wait for the run in D:\\UPLOAD to end... Abort!\r\n");
  close(other);
}

// A hook that must not wait: the held folder ends the take at once, said on the waiting line,
// and the folders taken before it go with the object.
TEST_F(RunLocksTest, NotWaitingGivesUpAtOnceOnAHeldFolder) {
  fs::path first = scratch_ / "A", second = scratch_ / "B";
  if (inode(first) > inode(second)) std::swap(first, second);
  int other = open(second.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  RunLocks::wait_for_others(false);
  {
    RunLocks locks;
    try {
      (void)locks.take(screen_, {{first, "C:\\BBS"}, {second, "D:\\UPLOAD"}});
      ADD_FAILURE() << "took a held folder";
    } catch (const RunLocks::FolderInUse& busy) {
      EXPECT_EQ(busy.shown, "D:\\UPLOAD");
    }
  }
  RunLocks::wait_for_others(true);
  EXPECT_EQ(printed(), "* Wait for the run in D:\\UPLOAD to end... Busy!\r\n");
  EXPECT_FALSE(locked(first));
  close(other);
  RunLocks locks;  // free again: taken without a word, whatever the setting was
  EXPECT_TRUE(locks.take(screen_, {{first, "C:\\BBS"}, {second, "D:\\UPLOAD"}}));
}

}  // namespace
