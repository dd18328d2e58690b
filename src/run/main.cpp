// tulvexa: stamps every ZIP archive of an upload folder with the board's publicity.
#include <cstdio>
#include <memory>
#include <new>

#include "host/clock.h"
#include "host/dos_file_system.h"
#include "host/keyboard.h"
#include "host/process.h"
#include "host/standard_streams.h"
#include "host/terminal.h"
#include "host/video.h"
#include "io/files.h"
#include "io/keyboard_prompt.h"
#include "io/run_error.h"
#include "platform/command_shell.h"
#include "run/batch_run.h"
#include "run/console_screen.h"
#include "run/run_error_report.h"

int main() {
  std::unique_ptr<host::Terminal> terminal = host::Terminal::open();
  std::unique_ptr<host::Video> video =
      terminal ? std::make_unique<host::Video>(*terminal) : std::make_unique<host::Video>();
  std::unique_ptr<host::Keyboard> keyboard = host::open_keyboard(terminal.get());
  bool output_redirected = host::output_redirected();
  ConsoleScreen screen(*video, output_redirected ? stdout : video->line_output());
  // The pause before returning to the system is only for someone at the terminal.
  bool someone_at_terminal = !keyboard->redirected() && !output_redirected;

  // Pins go from a run to its commands: a run names files by their folders.
  host::DosFileSystem dos =
      host::DosFileSystem::from_environment(host::DosFileSystem::Pins::Ignore);
  Files files(dos);
  CommandShell shell(dos, host::environment_entries(), CommandShell::bundled_interpreter(),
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
  TimeSeededRandom random;
  BatchRun run(screen, *keyboard, files, shell, random, host::seconds_since_midnight);

  constexpr int kExitRunError = 255;
  try {
    return run.run();
  } catch (const RunError& error) {
    files.close_all();
    report_run_error(screen, *keyboard, error, run.place(), someone_at_terminal);
  } catch (const std::bad_alloc&) {
    files.close_all();
    report_run_error(screen, *keyboard, RunError(host::DosError::OutOfMemory), run.place(),
                     someone_at_terminal);
  } catch (const RunBreak&) {
    files.close_all();
    if (someone_at_terminal) wait_for_return_key(screen, *keyboard);
    return 0;
  }
  return kExitRunError;
}
