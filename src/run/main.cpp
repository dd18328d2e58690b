// tulvexa: stamps every ZIP archive of an upload folder with the board's publicity.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/console/keyboard.h"
#include "host/console/standard_streams.h"
#include "host/console/terminal.h"
#include "host/console/video.h"
#include "host/dos/dos_file_system.h"
#include "host/system/clock.h"
#include "host/system/process.h"
#include "host/system/stop_signals.h"
#include "io/files.h"
#include "io/keyboard_prompt.h"
#include "io/run_error.h"
#include "platform/command_shell.h"
#include "run/arguments.h"
#include "run/batch_run.h"
#include "run/console_screen.h"
#include "run/run_error_report.h"
#include "run/sysop_log.h"
#include "run/unattended_report.h"
#include "settings/working_folder.h"

using io::Files;
using io::RunBreak;
using io::RunError;
using io::wait_for_return_key;
using platform::CommandShell;
using platform::print_messages;
using run::Arguments;
using run::BatchRun;
using run::ConsoleScreen;
using run::ReplyKeyboard;
using run::RunTarget;
using run::SysopLog;
using run::UnattendedReport;
using run::answer_without_run;
using run::parse_arguments;
using run::report_run_error;
using run::resolve_target;
using run::run_error_in_english;
using run::usage_error;
using run::version;
using settings::WorkingFolder;
using stamping::TimeSeededRandom;

int main(int argc, char** argv) {
  const char* log_variable = std::getenv("TULVEXA_LOG");
  Arguments arguments =
      parse_arguments(std::vector<std::string>(argv + 1, argv + argc),
                      log_variable ? std::optional<std::string>(log_variable) : std::nullopt);
  if (std::optional<int> answered = answer_without_run(arguments)) return *answered;
  std::error_code no_folder;
  if (std::optional<std::string> outside = WorkingFolder::outside_drives(
          host::DriveMap::from_environment(), std::filesystem::current_path(no_folder),
          std::getenv("DOS_DRIVES"))) {
    std::fputs(outside->c_str(), stderr);
    return 1;
  }
  host::Result<std::filesystem::path> interpreter = CommandShell::bundled_interpreter();
  if (!interpreter) {
    std::fputs(std::string(CommandShell::kCommandsNotFound).c_str(), stderr);
    return 1;
  }
  // Pins go from a run to its commands: a run names files by their folders.
  host::DosFileSystem dos =
      host::DosFileSystem::from_environment(host::DosFileSystem::Pins::Ignore);
  std::optional<RunTarget> target;
  if (arguments.target) {
    std::variant<RunTarget, std::string> resolved =
        resolve_target(dos, *arguments.target, std::filesystem::current_path());
    if (auto* problem = std::get_if<std::string>(&resolved)) return usage_error(*problem);
    target = std::get<RunTarget>(resolved);
  }
  SysopLog log;
  if (arguments.log_path) {
    std::string why = SysopLog::open(*arguments.log_path, log);
    if (!why.empty()) return usage_error("cannot open the log " + *arguments.log_path + ": " + why);
    log.start(version(), std::filesystem::current_path());
    log.log_skips(arguments.log_skips);
    log.dry_run(arguments.dry_run);
  }
  UnattendedReport unattended(std::filesystem::current_path());
  unattended.dry_run(arguments.dry_run);
  // Written once the terminal is back in its normal mode, after everything below.
  struct LastWords {
    const UnattendedReport& unattended;
    std::string line;
    ~LastWords() {
      std::string said = unattended.lines();
      if (!line.empty()) said += "tulvexa: " + line + "\n";
      std::fwrite(said.data(), 1, said.size(), stderr);
    }
  } last_words{unattended, {}};

  // Before the terminal opens: a stop ends the run between archives, restoring the terminal
  // on the way out.
  host::install_stop_signals();
  std::unique_ptr<host::Terminal> terminal = host::Terminal::open();
  std::unique_ptr<host::Video> video =
      terminal ? std::make_unique<host::Video>(*terminal) : std::make_unique<host::Video>();
  std::unique_ptr<host::Keyboard> keyboard = host::open_keyboard(terminal.get());
  if (target) keyboard = std::make_unique<ReplyKeyboard>(std::move(keyboard), target->reply);
  bool output_redirected = host::output_redirected();
  ConsoleScreen screen(*video, output_redirected ? stdout : video->line_output());
  // The pause before returning to the system is only for someone at the terminal.
  bool someone_at_terminal = !keyboard->redirected() && !output_redirected;

  Files files(dos);
  CommandShell shell(dos, host::environment_entries(), *interpreter,
                     [&](bool command_starts) {
                       std::fflush(stdout);
                       if (!terminal) return;
                       if (command_starts) {
                         terminal->suspend();
                       } else {
                         terminal->resume();
                         video->redraw();
                       }
                     });
  shell.show_messages([&](std::string_view text) { print_messages(screen, text); });
  shell.run_bundled_lines_here();
  TimeSeededRandom random;
  BatchRun run(screen, *keyboard, dos, files, shell, random, host::seconds_since_midnight);
  if (target && target->archive_name) run.list_only(*target->archive_name);
  if (log.is_open()) {
    run.tell(log);
    run.keeps_a_log();
  }
  if (target) {
    run.unattended();
    run.tell(unattended);
  }
  if (arguments.dry_run) run.dry_run();
  auto ended = [&](int status) {
    log.summary(status);
    return status;
  };
  auto english = [&](const RunError& error) {
    last_words.line = run_error_in_english(error, run.place(), run, dos);
    run.events().run_error(last_words.line);
  };

  constexpr int kExitRunError = 255;
  try {
    return ended(host::exit_status_after_stop(run.run()));
  } catch (const RunError& error) {
    files.close_all();
    english(error);
    report_run_error(screen, *keyboard, error, run.place(), someone_at_terminal);
  } catch (const std::bad_alloc&) {
    files.close_all();
    english(RunError(host::DosError::OutOfMemory));
    report_run_error(screen, *keyboard, RunError(host::DosError::OutOfMemory), run.place(),
                     someone_at_terminal);
  } catch (const RunBreak&) {
    files.close_all();
    if (someone_at_terminal && host::stop_signal() == 0) wait_for_return_key(screen, *keyboard);
    return ended(host::exit_status_after_stop(0));
  }
  return ended(kExitRunError);
}
