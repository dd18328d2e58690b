#include "command/external_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace command {
namespace fs = std::filesystem;

namespace {

bool is_program(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string lower_case(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<fs::path> search_folders(const ProgramSearch& search) {
  std::vector<fs::path> folders;
  if (!search.own_folder.empty()) folders.push_back(search.own_folder);
  std::string_view rest = search.path_variable;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) folders.emplace_back(folder);
    rest = colon == rest.npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return folders;
}

// Ignores Ctrl-C and Ctrl-\ while it lives, as a shell does while it waits for a program.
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

// posix_spawn's file actions and attributes, released whatever happens.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

std::optional<fs::path> find_program(host::DosFileSystem& dos, const ProgramSearch& search,
                                     std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (word.find_first_of("\\/:") != word.npos) {
    host::Result<host::DosEntry> entry = dos.locate(word);
    if (entry && entry->exists && !entry->is_device && is_program(entry->host_path)) {
      return entry->host_path;
    }
    return std::nullopt;
  }
  std::string names[] = {std::string(word), lower_case(word)};
  for (const fs::path& folder : search_folders(search)) {
    for (const std::string& name : names) {
      fs::path candidate = folder / name;
      if (is_program(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<int> run_program(const fs::path& program, const std::vector<std::string>& argv,
                               int input_fd, int output_fd) {
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);

  SpawnSettings settings;
  if (input_fd >= 0) posix_spawn_file_actions_adddup2(&settings.actions, input_fd, 0);
  if (output_fd >= 0) posix_spawn_file_actions_adddup2(&settings.actions, output_fd, 1);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  posix_spawnattr_setsigdefault(&settings.attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&settings.attributes, &signals);
  posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  InterruptsIgnored interrupts;
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), &settings.actions, &settings.attributes,
                  pointers.data(), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

fs::path own_folder() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path{} : self.parent_path();
}

}  // namespace command
