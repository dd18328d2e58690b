#include "platform/command_shell.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "command/command.h"
#include "host/dos/pinned_names.h"
#include "host/system/process.h"
#include "host/system/unique_fd.h"
#include "host/system/write_all.h"
#include "io/run_error.h"

using io::RunError;
using io::raise_if;

namespace platform {

using host::DosError;

CommandShell::CommandShell(host::DosFileSystem& dos, std::vector<std::string> environment,
                           std::filesystem::path bundled,
                           std::function<void(bool)> around_command)
    : dos_(dos), bundled_(std::move(bundled)), around_command_(std::move(around_command)) {
  std::string pins = std::string(host::kPinnedNamesVariable) + "=";
  std::string snapshots = std::string(command::kFileSnapshotsVariable) + "=";
  std::string bundled_prefix = std::string(command::kBundledFolderVariable) + "=";
  for (std::string& entry : environment) {
    if (!entry.starts_with(pins) && !entry.starts_with(snapshots) &&
        !entry.starts_with(bundled_prefix)) {
      environment_.push_back(std::move(entry));
    }
  }
  // Any interpreter started runs in its own process only the very attrib and pkzip installed
  // beside this program; a board's own programs of those names are started as programs.
  environment_.push_back(bundled_prefix + bundled_.parent_path().string());
}

void CommandShell::snapshot(std::string_view dos_name, std::string_view bytes) {
  host::Result<host::DosEntry> file = dos_.locate(dos_name);
  raise_if(file.error());
  host::Result<int> held = command::hold_in_memory(bytes);
  raise_if(held.error());
  snapshot_fds_.emplace_back(*held);
  std::erase_if(snapshots_, [&](const command::FileSnapshot& s) {
    return s.host_path == file->host_path;
  });
  snapshots_.push_back({file->host_path, *held});
}

host::Result<std::filesystem::path> CommandShell::bundled_interpreter(
    const std::filesystem::path& self) {
  host::Result<std::filesystem::path> folder = host::executable_folder(self);
  if (!folder) return folder.error();
  return (*folder / TULVEXA_LIBEXEC_RELATIVE / "command").lexically_normal();
}

std::filesystem::path CommandShell::interpreter() {
  constexpr std::string_view kComspec = "COMSPEC=";
  for (const std::string& entry : environment_) {
    if (!entry.starts_with(kComspec)) continue;
    host::Result<host::DosEntry> located = dos_.locate(std::string_view(entry).substr(kComspec.size()));
    // A COMSPEC that names nothing usable raises instead of falling back to the bundled
    // interpreter; the fallback is for an environment without that entry.
    if (!located || !located->exists || located->is_directory) throw RunError(DosError::IllegalFunctionCall);
    return located->host_path;
  }
  return bundled_;
}

std::vector<host::PinnedName> CommandShell::held_pins() const {
  std::vector<host::PinnedName> pins;
  for (const HeldFile& file : held()) {
    host::PinnedName pin{file.dos_name, file.host_path, std::nullopt, {}};
    if (key_ && file.identity) {
      pin.identity = file.identity;
      pin.key_path = key_path_;
    }
    pins.push_back(std::move(pin));
  }
  return pins;
}

const pkzip::BoardKey* CommandShell::board_key(const std::filesystem::path& path) {
  if (!key_ || key_path_ != path) {
    pkzip::Expected<pkzip::BoardKey> key = pkzip::load_or_make_board_key(path);
    if (!key) return nullptr;
    key_ = *key;
    key_path_ = path;
  }
  for (const HeldFile& file : held()) {
    std::filesystem::path folder = file.host_path.parent_path();
    if (std::find(stamp_folders_.begin(), stamp_folders_.end(), folder) == stamp_folders_.end()) {
      stamp_folders_.push_back(folder);
    }
  }
  return &*key_;
}

CommandShell::~CommandShell() {
  if (!key_) return;
  for (const std::filesystem::path& folder : stamp_folders_) {
    (void)pkzip::remove_clear_stamp_journal(folder, *key_);
  }
}

bool CommandShell::is_bundled(const std::filesystem::path& program) const {
  // The bundled interpreter itself, as every line without a COMSPEC names it: no look needed.
  if (program == bundled_) return true;
  struct stat a {}, b {};
  return ::stat(program.c_str(), &a) == 0 && ::stat(bundled_.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool CommandShell::runs_bundled_interpreter() {
  try {
    return is_bundled(interpreter());
  } catch (const RunError&) {
    return false;  // a COMSPEC that names nothing: no line will run
  }
}

// What a start of the bundled interpreter would do with the line, done here: its DOS names as
// the started one would make them (the drives, this working directory, the held files), PATH
// from the environment passed on, its failures to a file in memory for the run to show. Nothing
// when the line would start a program: that is left to a started interpreter.
std::optional<int> CommandShell::run_here(std::string_view line, std::string& said) {
  // Through the entry and back, so that the pins are the ones a started interpreter would take.
  std::string pins_entry = host::pinned_names_entry(held_pins());
  std::error_code no_folder;
  std::filesystem::path folder = std::filesystem::current_path(no_folder);
  if (no_folder) folder = "/";
  host::DosFileSystem dos =
      dos_.for_line(folder, host::parse_pinned_names(pins_entry.substr(pins_entry.find('=') + 1)));
  std::string path_variable;
  for (const std::string& entry : environment_) {
    if (entry.starts_with("PATH=")) path_variable = entry.substr(5);
  }
  host::UniqueFd errors(::memfd_create("command-errors", MFD_CLOEXEC));
  if (!errors.valid()) return std::nullopt;
  command::Interpreter interpreter(dos,
                                   {bundled_.parent_path(), path_variable, bundled_.parent_path()},
                                   /*exec_external=*/false, errors.get(), &program_lookups_);
  if (!interpreter.starts_no_program(line)) return std::nullopt;
  interpreter.read_snapshots(snapshots_);

  // The terminal stays the run's: nothing of such a line reaches it (its output goes where the
  // line sends it, its failures to the file in memory), so nothing need be drawn again.
  std::fflush(stdout);
  int status = command::run_guarded(errors.get(), [&] { return interpreter.run_line(line); });

  char buffer[kMostMessageBytes];
  ssize_t got = ::pread(errors.get(), buffer, sizeof buffer, 0);
  if (got > 0) said.assign(buffer, static_cast<std::size_t>(got));
  return status;
}

int CommandShell::run(std::string_view line) {
  if (line.size() > kMaxLine) throw RunError(DosError::IllegalFunctionCall);
  std::filesystem::path program = interpreter();

  std::string said;
  bool holds_apart = std::any_of(held().begin(), held().end(), [&](const HeldFile& file) {
    return std::find(apart_.begin(), apart_.end(), file.host_path) != apart_.end();
  });
  if (here_ && !holds_apart && is_bundled(program)) {
    if (std::optional<int> status = run_here(line, said)) {
      keep(said);
      return *status;
    }
  }

  std::vector<std::string> environment = environment_;
  if (!held().empty()) environment.push_back(host::pinned_names_entry(held_pins()));
  if (!snapshots_.empty()) environment.push_back(command::file_snapshots_entry(snapshots_));

  if (around_command_) around_command_(true);
  host::Result<int> status = host::run_program_reading_errors(
      program, {"/C", std::string(line)}, environment, [&](std::string_view text) {
        said.append(text.substr(0, kMostMessageBytes - std::min(said.size(), kMostMessageBytes)));
      });
  if (around_command_) around_command_(false);

  keep(said);
  raise_if(status.error());
  return *status;
}

void CommandShell::keep(const std::string& said) {
  if (said.empty()) return;
  if (show_) show_(said);
  messages_ += said;
  if (messages_.size() > kMostMessageBytes) {
    // The oldest bytes go first: 4096 stored and 100 added drops the first 100.
    messages_.erase(0, messages_.size() - kMostMessageBytes);
  }
}

std::string CommandShell::take_messages() { return std::exchange(messages_, {}); }

void write_to_standard_error(std::string_view text) {
  (void)host::write_all(STDERR_FILENO, text);
}

}  // namespace platform
