#include "platform/command_shell.h"

#include <algorithm>
#include <utility>

#include "host/dos/pinned_names.h"
#include "host/system/process.h"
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

int CommandShell::run(std::string_view line) {
  if (line.size() > kMaxLine) throw RunError(DosError::IllegalFunctionCall);
  std::filesystem::path program = interpreter();

  std::vector<std::string> environment = environment_;
  if (!held().empty()) {
    std::vector<host::PinnedName> pins;
    for (const HeldFile& file : held()) pins.push_back({file.dos_name, file.host_path});
    environment.push_back(host::pinned_names_entry(pins));
  }

  std::string said;
  if (around_command_) around_command_(true);
  host::Result<int> status = host::run_program_reading_errors(
      program, {"/C", std::string(line)}, environment, [&](std::string_view text) {
        said.append(text.substr(0, kMostMessageBytes - std::min(said.size(), kMostMessageBytes)));
      });
  if (around_command_) around_command_(false);

  if (!said.empty()) {
    if (show_) show_(said);
    messages_ += said;
    if (messages_.size() > kMostMessageBytes) messages_.erase(0, messages_.size() - kMostMessageBytes);
  }
  raise_if(status.error());
  return *status;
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
