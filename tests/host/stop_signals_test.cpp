// Stops asked from outside, and the signals of the programs that a stopping process starts.
// Each case runs in a child process: the handlers and dispositions are the process's own.
#include "host/system/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "host/system/process.h"
#include "support/scratch_folder.h"

namespace {

// The exit status of `body` run in a child process, which starts with the stop signals at their
// defaults, as from a terminal, whatever started the test (a background job ignores SIGINT).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) signal(signal_number, SIG_DFL);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool ignored(int signal_number) {
  struct sigaction action {};
  sigaction(signal_number, nullptr, &action);
  return action.sa_handler == SIG_IGN;
}

TEST(StopSignals, EachStopIsNotedOnceAndTheExitStatusTellsWhich) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EQ(in_child([signal_number] {
                host::install_stop_signals();
                if (host::stop_signal() != 0 || host::exit_status_after_stop(1) != 1) return 1;
                raise(signal_number);
                raise(SIGTERM);  // a second stop changes nothing and ends nothing
                char byte;
                if (read(host::stop_wake_fd(), &byte, 1) != 1) return 2;
                if (host::stop_signal() != signal_number) return 3;
                return host::exit_status_after_stop(1) == 128 + signal_number ? 0 : 4;
              }),
              0);
  }
}

TEST(StopSignals, SigpipeIsIgnoredAndAStopStartedIgnoredStaysIgnored) {
  EXPECT_EQ(in_child([] {
              signal(SIGHUP, SIG_IGN);  // as nohup starts a run
              host::install_stop_signals();
              if (!ignored(SIGPIPE) || !ignored(SIGHUP) || ignored(SIGTERM)) return 1;
              int fds[2];
              if (pipe(fds) != 0) return 2;
              close(fds[0]);
              if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return 3;
              raise(SIGHUP);
              return host::stop_signal() == 0 ? 0 : 4;
            }),
            0);
}

// What the started program's own child sees (/proc: the dispositions as the kernel has them),
// with or without a process that stops on its own time above it.
TEST(RunProgram, ChildrenOfAStoppingProcessIgnoreTheStopSignals) {
  ScratchFolder scratch;
  for (bool stopping : {true, false}) {
    SCOPED_TRACE(stopping ? "started by a run" : "started by a plain process");
    std::string out = (scratch / (stopping ? "run" : "plain")).string();
    EXPECT_EQ(in_child([&] {
                if (stopping) host::install_stop_signals();
                // The shell starts a program of its own, as the interpreter starts pkzip.
                host::Result<int> status = host::run_program(
                    "/bin/sh", {"-c", "grep SigIgn /proc/self/status > " + out}, {});
                if (!status || *status != 0) return 1;
                if (stopping && host::stop_signal() != 0) return 2;
                return 0;
              }),
              0);
    std::string line = scratch.read(stopping ? "run" : "plain");
    ASSERT_GT(line.size(), 8u) << line;
    unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    auto bit = [&](int signal_number) { return (mask >> (signal_number - 1)) & 1; };
    EXPECT_EQ(bit(SIGTERM), stopping ? 1u : 0u);
    EXPECT_EQ(bit(SIGHUP), stopping ? 1u : 0u);
    EXPECT_EQ(bit(SIGINT), stopping ? 1u : 0u);
  }
}

// The run is stopped while its command runs: the command finishes, the run learns of the stop.
TEST(RunProgram, AStopSentToTheWholeGroupReachesTheRunAndNotItsCommand) {
  EXPECT_EQ(in_child([] {
              setpgid(0, 0);
              host::install_stop_signals();
              host::Result<int> status = host::run_program(
                  "/bin/sh", {"-c", "kill -HUP 0; kill -INT 0; kill -TERM 0; exit 7"}, {});
              if (!status) return 1;
              if (*status != 7) return 2;  // the shell lived to its end
              // The run remembers the first that reached it: which one depends on the scheduler.
              int first = host::stop_signal();
              return first == SIGHUP || first == SIGINT || first == SIGTERM ? 0 : 3;
            }),
            0);
}

TEST(RunProgram, AProgramThatCannotStartIsAnErrorInEitherWay) {
  for (bool stopping : {true, false}) {
    SCOPED_TRACE(stopping);
    EXPECT_EQ(in_child([stopping] {
                if (stopping) host::install_stop_signals();
                host::Result<int> status = host::run_program("/nonexistent/program", {}, {});
                return !status && status.error() == host::DosError::IllegalFunctionCall ? 0 : 1;
              }),
              0);
  }
}

}  // namespace
