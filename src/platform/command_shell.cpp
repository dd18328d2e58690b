#include "platform/command_shell.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "command/command.h"
#include "host/dos/pinned_names.h"
#include "host/system/process.h"
#include "host/system/unique_fd.h"
#include "io/run_error.h"

using io::RunError;
using io::raise_if;
using run::ConsoleScreen;

namespace platform {

using host::DosError;

CommandShell::CommandShell(host::DosFileSystem& dos, std::vector<std::string> environment,
                           std::filesystem::path bundled,
                           std::function<void(bool)> around_command)
    : dos_(dos), bundled_(std::move(bundled)), around_command_(std::move(around_command)) {
  std::string prefix = std::string(host::kPinnedNamesVariable) + "=";
  for (std::string& entry : environment) {
    if (!entry.starts_with(prefix)) environment_.push_back(std::move(entry));
  }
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
    if (!located || !located->exists || located->is_directory) throw RunError(DosError::IllegalFunctionCall);
    return located->host_path;
  }
  return bundled_;
}

std::vector<host::PinnedName> CommandShell::held_pins() const {
  std::vector<host::PinnedName> pins;
  for (const HeldFile& file : held()) pins.push_back({file.dos_name, file.host_path});
  return pins;
}

bool CommandShell::is_bundled(const std::filesystem::path& program) const {
  // The bundled interpreter itself, as every line without a COMSPEC names it: no look needed.
  if (program == bundled_) return true;
  struct stat a {}, b {};
  return ::stat(program.c_str(), &a) == 0 && ::stat(bundled_.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
  command::Interpreter interpreter(dos, {bundled_.parent_path(), path_variable},
                                   /*exec_external=*/false, errors.get());
  if (!interpreter.starts_no_program(line)) return std::nullopt;

  if (around_command_) around_command_(true);
  int status = command::run_guarded(errors.get(), [&] { return interpreter.run_line(line); });
  if (around_command_) around_command_(false);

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
    messages_.erase(0, messages_.size() - kMostMessageBytes);
  }
}

std::string CommandShell::take_messages() { return std::exchange(messages_, {}); }

void print_messages(ConsoleScreen& screen, std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    }
    screen.print(line);
    // A last piece without its line end stays open, as the command left it.
    if (end != std::string_view::npos) screen.line_end();
  }
}

}  // namespace platform
