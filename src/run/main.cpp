// tulvexa: stamps every ZIP archive of an upload folder with the board's publicity.
#include <unistd.h>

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
#include "run/run_locks.h"
#include "run/sysop_log.h"
#include "run/unattended_report.h"
#include "settings/working_folder.h"
#include "stamping/upload_folder.h"

using io::Files;
using io::RunBreak;
using io::RunError;
using io::wait_for_return_key;
using platform::CommandShell;
using run::Arguments;
using run::BatchRun;
using run::ConsoleScreen;
using run::ReplyKeyboard;
using run::RunLocks;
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

namespace {

constexpr int kExitStartFailed = 1;  // no drive for the working folder, no commands found
constexpr int kExitFolderInUse = 75;  // EX_TEMPFAIL: another run holds the folders (--no-wait)
constexpr int kExitRunError = 255;

Arguments read_command_line(int argc, char** argv) {
  const char* log_variable = std::getenv("TULVEXA_LOG");
  const char* restamp_variable = std::getenv("TULVEXA_RESTAMP");
  return parse_arguments(
      std::vector<std::string>(argv + 1, argv + argc),
      log_variable ? std::optional<std::string>(log_variable) : std::nullopt,
      restamp_variable ? std::optional<std::string>(restamp_variable) : std::nullopt);
}

// The DOS paths of a restamp's former publicity files, or the exit status of a usage error.
std::variant<std::vector<std::string>, int> former_publicity_of(host::DosFileSystem& dos,
                                                                const Arguments& arguments) {
  std::vector<std::string> paths;
  std::error_code no_folder;
  for (const std::string& given : arguments.restamp) {
    auto resolved =
        run::resolve_former_publicity(dos, given, std::filesystem::current_path(no_folder));
    if (auto* problem = std::get_if<std::string>(&resolved)) return usage_error(*problem);
    paths.push_back(std::get<run::FormerPublicity>(resolved).dos_path);
  }
  return paths;
}

// What must hold before anything is shown: the working folder on a drive, and the commands
// beside this program. The exit status when one does not.
std::optional<int> refuse_to_start(std::filesystem::path& interpreter) {
  std::error_code no_folder;
  if (std::optional<std::string> outside = WorkingFolder::outside_drives(
          host::DriveMap::from_environment(), std::filesystem::current_path(no_folder),
          std::getenv("DOS_DRIVES"))) {
    std::fputs(outside->c_str(), stderr);
    return kExitStartFailed;
  }
  host::Result<std::filesystem::path> bundled = CommandShell::bundled_interpreter();
  if (!bundled) {
    std::fputs(std::string(CommandShell::kCommandsNotFound).c_str(), stderr);
    return kExitStartFailed;
  }
  interpreter = *bundled;
  return std::nullopt;
}

// The folder or archive of the command line, or the exit status of a usage error.
std::variant<std::optional<RunTarget>, int> target_of(host::DosFileSystem& dos,
                                                      const Arguments& arguments) {
  if (!arguments.target) return std::optional<RunTarget>();
  std::error_code no_folder;
  std::variant<RunTarget, std::string> resolved =
      resolve_target(dos, *arguments.target, std::filesystem::current_path(no_folder),
                     std::getenv("DOS_DRIVES") != nullptr);
  if (auto* problem = std::get_if<std::string>(&resolved)) return usage_error(*problem);
  return std::optional<RunTarget>(std::get<RunTarget>(resolved));
}

// An archive of another kind, given by an upload hook: left alone, said in the log, exit 0.
int leave_alone(host::DosFileSystem& dos, const RunTarget& target, SysopLog& log) {
  host::Result<host::DosEntry> file = dos.locate(target.reply + *target.archive_name);
  std::filesystem::path host_path = file ? file->host_path : std::filesystem::path();
  log.upload_folder(stamping::UploadFolder::from_reply(dos, target.reply));
  log.run_error("skipped " + SysopLog::one_line(host_path.string()) + " (" +
                SysopLog::one_line(*target.archive_name) + "): no .ZIP name, not stamped");
  log.summary(BatchRun::kExitOk);
  return BatchRun::kExitOk;
}

// The English line of a run error, for standard error and the log. A run without DOS_DRIVES
// meets its files on C: = / alone, which is then said.
std::string run_error_line(const RunError& error, const BatchRun& run,
                           host::DosFileSystem& dos) {
  std::string line = run_error_in_english(error, run.place(), run, dos);
  if (std::getenv("DOS_DRIVES") == nullptr) {
    line += "; DOS_DRIVES is not set, which maps drive C: alone, to /";
  }
  return line;
}

// A run given its folder or archive (cron, a timer, a hook) tells a missing or empty
// TULVEXA.CNF by its exit status: the run ends at its configuration test only then.
int unattended_status(int status, const BatchRun& run) {
  if (status == BatchRun::kExitOk && run.place() == run::run_step::kConfigTest) {
    return BatchRun::kExitSomeFailed;
  }
  return status;
}

// The screen, the keyboard and the commands of one run, set up in this order: the stop signals
// before the terminal opens (a stop ends the run between archives, restoring the terminal on
// the way out), the typed-ahead reply of a FOLDER or ARCHIVE argument over the keyboard.
struct Console {
  std::unique_ptr<host::Terminal> terminal;
  std::unique_ptr<host::Video> video;
  std::unique_ptr<host::Keyboard> keyboard;
  bool output_redirected = false;
  bool errors_on_screen = false;  // standard error is the terminal that shows the screen
  bool unattended = false;        // given its folder or archive: one line per outcome
  std::unique_ptr<ConsoleScreen> screen;

  explicit Console(const std::optional<RunTarget>& target) {
    host::install_stop_signals();
    terminal = host::Terminal::open();
    video = terminal ? std::make_unique<host::Video>(*terminal) : std::make_unique<host::Video>();
    errors_on_screen = terminal && terminal->is_on(STDERR_FILENO);
    unattended = target.has_value();
    keyboard = host::open_keyboard(terminal.get());
    if (target) keyboard = std::make_unique<ReplyKeyboard>(std::move(keyboard), target->reply);
    output_redirected = host::output_redirected();
    screen = std::make_unique<ConsoleScreen>(*video,
                                             output_redirected ? stdout : video->line_output());
  }
  // The pause before returning to the system is only for someone at the terminal.
  bool someone_at_terminal() const { return !keyboard->redirected() && !output_redirected; }

  // The commands' runner: the terminal handed over while a started command runs. A command's
  // messages never reach the screen: they are kept for the log and, when standard error is not
  // the terminal, go there as the command wrote them; an unattended run says each outcome there
  // in a line of its own instead, with the reason.
  std::unique_ptr<CommandShell> shell(host::DosFileSystem& dos,
                                      const std::filesystem::path& interpreter) {
    auto commands = std::make_unique<CommandShell>(
        dos, host::environment_entries(), interpreter, [this](bool command_starts) {
          std::fflush(stdout);
          if (!terminal) return;
          if (command_starts) {
            terminal->suspend();
          } else {
            terminal->resume();
            video->redraw();
          }
        });
    if (!errors_on_screen && !unattended) {
      commands->show_messages(platform::write_to_standard_error);
    }
    commands->run_bundled_lines_here();
    return commands;
  }
};

// Runs the batch to its end and gives the exit status; a run error is reported on the screen,
// on standard error (`last_words`, written once the terminal is back) and in the log.
int stamp(BatchRun& run, Console& console, Files& files, host::DosFileSystem& dos, SysopLog& log,
          bool unattended, std::string& last_words) {
  auto ended = [&](int status) {
    log.summary(status);
    return status;
  };
  auto report = [&](const RunError& error) {
    files.close_all();
    last_words = run_error_line(error, run, dos);
    run.events().run_error(last_words);
    report_run_error(*console.screen, *console.keyboard, error, run.place(),
                     console.someone_at_terminal());
    return ended(kExitRunError);
  };
  try {
    int status = host::exit_status_after_stop(run.run());
    return ended(unattended ? unattended_status(status, run) : status);
  } catch (const RunError& error) {
    return report(error);
  } catch (const std::bad_alloc&) {
    return report(RunError(host::DosError::OutOfMemory));
  } catch (const RunLocks::FolderInUse& busy) {
    files.close_all();
    last_words = busy.shown + " is in use by another run, not waiting (--no-wait); exit status " +
                 std::to_string(kExitFolderInUse);
    run.events().run_error(last_words);
    return ended(kExitFolderInUse);
  } catch (const RunBreak&) {
    files.close_all();
    if (console.someone_at_terminal() && host::stop_signal() == 0) {
      wait_for_return_key(*console.screen, *console.keyboard);
    }
    return ended(host::exit_status_after_stop(0));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments = read_command_line(argc, argv);
  if (std::optional<int> answered = answer_without_run(arguments)) return *answered;
  std::filesystem::path interpreter;
  if (std::optional<int> refused = refuse_to_start(interpreter)) return *refused;

  // Pins go from a run to its commands: a run names files by their folders.
  host::DosFileSystem dos =
      host::DosFileSystem::from_environment(host::DosFileSystem::Pins::Ignore);
  std::variant<std::optional<RunTarget>, int> target_or_status = target_of(dos, arguments);
  if (const int* status = std::get_if<int>(&target_or_status)) return *status;
  const std::optional<RunTarget>& target = std::get<std::optional<RunTarget>>(target_or_status);
  std::variant<std::vector<std::string>, int> former_or_status = former_publicity_of(dos, arguments);
  if (const int* status = std::get_if<int>(&former_or_status)) return *status;

  SysopLog log;
  if (arguments.log_path) {
    std::string why = SysopLog::open(*arguments.log_path, log);
    if (!why.empty()) return usage_error("cannot open the log " + *arguments.log_path + ": " + why);
    log.start(version(), std::filesystem::current_path());
    log.log_skips(arguments.log_skips);
    log.dry_run(arguments.dry_run);
  }
  if (target && !run::has_zip_name(*target)) return leave_alone(dos, *target, log);
  RunLocks::wait_for_others(arguments.wait);

  UnattendedReport unattended(std::filesystem::current_path());
  unattended.dry_run(arguments.dry_run);
  // Written once the terminal is back in its normal mode, after everything below; not when
  // standard error is the terminal, whose screen has shown it all already.
  struct LastWords {
    const UnattendedReport& unattended;
    std::string line;
    bool on_screen = false;
    ~LastWords() {
      if (on_screen) return;
      std::string said = unattended.lines();
      if (!line.empty()) said += "tulvexa: " + line + "\n";
      std::fwrite(said.data(), 1, said.size(), stderr);
      std::fflush(stderr);
    }
  } last_words{unattended, {}};

  Console console(target);
  last_words.on_screen = console.errors_on_screen;
  Files files(dos);
  std::unique_ptr<CommandShell> shell = console.shell(dos, interpreter);
  TimeSeededRandom random;
  BatchRun run(*console.screen, *console.keyboard, dos, files, *shell, random,
               host::seconds_since_midnight);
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
  run.restamp(std::get<std::vector<std::string>>(std::move(former_or_status)));
  return stamp(run, console, files, dos, log, target.has_value(), last_words.line);
}
