#include "host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "host/dos_error.h"
#include "host/unique_fd.h"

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

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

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

// Starts the program with SIGINT and SIGQUIT at their defaults; a stream fd of -1 is inherited.
Result<pid_t> start_program(const ExecWords& exec, int input_fd, int output_fd, int error_fd) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, 2);

  pid_t child = 0;
  int rc = posix_spawn(&child, exec.words.front().c_str(), &actions, &attributes,
                       exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return rc == ENOMEM ? DosError::OutOfMemory : DosError::IllegalFunctionCall;
  return child;
}

// The child's exit status, or 128 + the signal that ended it. `hang`: wait for it to end.
Result<std::optional<int>> reap(pid_t child, bool hang) {
  int status = 0;
  for (;;) {
    pid_t got = waitpid(child, &status, hang ? 0 : WNOHANG);
    if (got == child) break;
    if (got == 0) return std::optional<int>{};
    if (errno != EINTR) return DosError::IllegalFunctionCall;
  }
  if (WIFSIGNALED(status)) return std::optional<int>{128 + WTERMSIG(status)};
  return std::optional<int>{WEXITSTATUS(status)};
}

}  // namespace

Result<int> run_program(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, int input_fd,
                        int output_fd) {
  ExecWords exec(program, arguments, environment);
  InterruptsIgnored interrupts;
  Result<pid_t> child = start_program(exec, input_fd, output_fd, -1);
  if (!child) return child.error();
  Result<std::optional<int>> status = reap(*child, true);
  if (!status) return status.error();
  return **status;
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
  InterruptsIgnored interrupts;
  Result<pid_t> child = start_program(exec, -1, -1, writing.get());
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
    Result<std::optional<int>> status = reap(*child, false);
    if (!status) return status.error();
    ended = *status;
  }
  if (ended) return *ended;
  Result<std::optional<int>> status = reap(*child, true);
  if (!status) return status.error();
  return **status;
}

DosError replace_with_program(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, int input_fd,
                              int output_fd) {
  ExecWords exec(program, arguments, environment);

  // The program gets SIGINT and SIGQUIT at their defaults, as run_program's children do.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_quit {};
  sigaction(SIGINT, &defaults, &old_int);
  sigaction(SIGQUIT, &defaults, &old_quit);
  int error = 0;
  {
    StreamStandIn input(0, input_fd);
    StreamStandIn output(1, output_fd);
    if (input.ok() && output.ok()) execve(program.c_str(), exec.argv.data(), exec.envp.data());
    error = errno;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return error == ENOMEM ? DosError::OutOfMemory : DosError::IllegalFunctionCall;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::filesystem::path executable_folder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace host
