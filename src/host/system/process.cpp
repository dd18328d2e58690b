#include "host/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "host/system/dos_error.h"
#include "host/system/unique_fd.h"

extern char** environ;

namespace host {
namespace {

std::vector<char*> as_argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// A program's argument vector (its path first) and environment, as exec takes them.
struct ExecWords {
  ExecWords(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment)
      : words{program.string()}, env_words(environment) {
    words.insert(words.end(), arguments.begin(), arguments.end());
    argv = as_argv(words);
    envp = as_argv(env_words);
  }
  std::vector<std::string> words;
  std::vector<std::string> env_words;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Ignores SIGINT and SIGQUIT for as long as it lives, then puts the old actions back.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~InterruptsIgnored() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;
  // The signals that were not ignored before: the child gets them at their defaults.
  sigset_t defaults() const {
    sigset_t set;
    sigemptyset(&set);
    if (old_int_.sa_handler != SIG_IGN) sigaddset(&set, SIGINT);
    if (old_quit_.sa_handler != SIG_IGN) sigaddset(&set, SIGQUIT);
    return set;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

// The signals that ask a process to stop, from a service manager (TERM), a dropped session
// (HUP) or kill -INT.
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Whether this process handles a stop signal itself (the run, which stops between archives).
bool catches_stop_signals() {
  for (int signal_number : kStopSignals) {
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) return true;
  }
  return false;
}

// Starts the program with the stop signals ignored, for a process that stops on its own time:
// signals sent to the whole group or session must not end a command half done. Ignored
// dispositions are inherited by what the program starts in turn, and kept by shells. fork,
// because posix_spawn can only reset a signal to its default; the stop signals are blocked
// around it so that none is lost to the parent nor handled in the child before it ignores
// them. Returns the child, or the errno of the failed start.
Result<pid_t> start_ignoring_stops(ExecWords& exec, const std::filesystem::path& program,
                                   int input_fd, int output_fd, int error_fd) {
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  for (int signal_number : kStopSignals) sigaddset(&stops, signal_number);
  sigprocmask(SIG_BLOCK, &stops, &old_mask);
  int report[2];  // the child's errno when exec fails; closed by a successful exec
  if (pipe2(report, O_CLOEXEC) != 0) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return errno == ENOMEM ? DosError::OutOfMemory : DosError::IllegalFunctionCall;
  }
  pid_t child = fork();
  if (child == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal_number : kStopSignals) sigaction(signal_number, &ignore, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    bool ok = (input_fd < 0 || dup2(input_fd, 0) == 0) && (output_fd < 0 || dup2(output_fd, 1) == 1) &&
              (error_fd < 0 || dup2(error_fd, 2) == 2);
    if (ok) execve(program.c_str(), exec.argv.data(), exec.envp.data());
    int error = errno;
    ssize_t written = write(report[1], &error, sizeof error);
    (void)written;
    _exit(127);
  }
  int fork_error = errno;
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  close(report[1]);
  int error = 0;
  if (child < 0) {
    error = fork_error;
  } else {
    ssize_t n;
    do {
      n = read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof error)) error = 0;
    if (error != 0) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close(report[0]);
  if (error != 0) return error == ENOMEM ? DosError::OutOfMemory : DosError::IllegalFunctionCall;
  return child;
}

// Starts the program as system() would: this process ignores SIGINT and SIGQUIT until `guard`
// ends, the child has them as this process had them before.
Result<pid_t> start_as_system_does(ExecWords& exec, const std::filesystem::path& program,
                                   int input_fd, int output_fd, int error_fd,
                                   const InterruptsIgnored& guard) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults = guard.defaults();
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, 2);

  pid_t child = 0;
  int rc = posix_spawn(&child, program.c_str(), &actions, &attributes, exec.argv.data(),
                       exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return rc == ENOMEM ? DosError::OutOfMemory : DosError::IllegalFunctionCall;
  return child;
}

// A standard stream put in place for a program, and given back if the program never starts.
class StreamStandIn {
 public:
  StreamStandIn(int stream, int fd) : stream_(stream), replaces_(fd >= 0) {
    if (!replaces_) return;
    saved_ = fcntl(stream, F_DUPFD_CLOEXEC, 3);  // -1: the stream was closed
    ok_ = (saved_ >= 0 || errno == EBADF) && dup2(fd, stream) == stream;
  }
  ~StreamStandIn() {
    if (!replaces_) return;
    if (saved_ >= 0) {
      dup2(saved_, stream_);
      close(saved_);
    } else {
      close(stream_);
    }
  }
  StreamStandIn(const StreamStandIn&) = delete;
  StreamStandIn& operator=(const StreamStandIn&) = delete;
  bool ok() const { return ok_ || !replaces_; }

 private:
  int stream_;
  bool replaces_;
  int saved_ = -1;
  bool ok_ = false;
};

// The child's exit status, or 128 + the signal that ended it.
Result<int> wait_for(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return DosError::IllegalFunctionCall;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Whether the child has ended: its status as wait_for gives it, or nothing while it runs.
Result<std::optional<int>> ended_yet(pid_t child) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(child, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return DosError::IllegalFunctionCall;
  }
  if (got == 0) return std::optional<int>{};
  if (WIFSIGNALED(status)) return std::optional<int>{128 + WTERMSIG(status)};
  return std::optional<int>{WEXITSTATUS(status)};
}

}  // namespace

Result<int> run_program(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, int input_fd,
                        int output_fd) {
  ExecWords exec(program, arguments, environment);
  if (catches_stop_signals()) {
    Result<pid_t> child = start_ignoring_stops(exec, program, input_fd, output_fd, -1);
    if (!child) return child.error();
    return wait_for(*child);
  }
  InterruptsIgnored interrupts;
  Result<pid_t> child = start_as_system_does(exec, program, input_fd, output_fd, -1, interrupts);
  if (!child) return child.error();
  return wait_for(*child);
}

Result<int> run_program_reading_errors(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       const std::function<void(std::string_view)>& error_text) {
  ExecWords exec(program, arguments, environment);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return dos_error_from_errno(errno);
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  // The program starts as run_program starts it.
  std::optional<InterruptsIgnored> interrupts;
  Result<pid_t> child = DosError::IllegalFunctionCall;
  if (catches_stop_signals()) {
    child = start_ignoring_stops(exec, program, -1, -1, writing.get());
  } else {
    interrupts.emplace();
    child = start_as_system_does(exec, program, -1, -1, writing.get(), *interrupts);
  }
  if (!child) return child.error();
  writing.reset();

  // Reads until the pipe's last writer is gone; once the program itself has ended, a
  // grandchild that still holds the pipe is not waited for: what is there is taken and no more.
  std::optional<int> ended;
  char buffer[4096];
  std::size_t after_end = 0;  // bytes read since the program ended
  constexpr std::size_t kMostAfterEnd = 64 * 1024;
  bool open = true;
  while (open) {
    pollfd watch{reading.get(), POLLIN, 0};
    int ready = poll(&watch, 1, ended ? 0 : 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      ssize_t got = read(reading.get(), buffer, sizeof buffer);
      if (got > 0) {
        if (ended && (after_end += static_cast<std::size_t>(got)) > kMostAfterEnd) break;
        error_text(std::string_view(buffer, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      open = false;  // end of the pipe, or a read error
      continue;
    }
    if (ended) break;  // nothing more waiting after the end
    Result<std::optional<int>> status = ended_yet(*child);
    if (!status) return status.error();
    ended = *status;
  }
  if (ended) return *ended;
  return wait_for(*child);
}

DosError replace_with_program(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, int input_fd,
                              int output_fd) {
  ExecWords exec(program, arguments, environment);

  // The signals keep their dispositions (exec sets the handled ones to their defaults): one
  // that a run's command was started ignoring stays ignored by the program it becomes.
  int error = 0;
  {
    StreamStandIn input(0, input_fd);
    StreamStandIn output(1, output_fd);
    if (input.ok() && output.ok()) execve(program.c_str(), exec.argv.data(), exec.envp.data());
    error = errno;
  }
  return error == ENOMEM ? DosError::OutOfMemory : DosError::IllegalFunctionCall;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<std::filesystem::path> executable_folder(const std::filesystem::path& self) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(self, ec);
  if (ec || !target.is_absolute()) return DosError::PathNotFound;
  return target.parent_path();
}

}  // namespace host
