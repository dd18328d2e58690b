#pragma once
// Handing command lines to the command interpreter: the only way the run changes archives.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos/dos_file_system.h"
#include "host/dos/pinned_names.h"
#include "run/console_screen.h"

// What the run needs of a command line: run it, wait, and tell its exit status.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual int run(std::string_view line) = 0;
  // The names pinned for the commands run from now on (none: an empty list), so that they find
  // the files the run means as the run finds them.
  virtual void pin_names(std::vector<host::PinnedName> pins) = 0;
  // What the commands wrote as their failures (their standard error) since the last call, as
  // they wrote it (code page 850, CR LF); taking it starts afresh.
  virtual std::string take_messages() { return {}; }
};

class CommandShell : public CommandRunner {
 public:
  // The longest line the interpreter takes: "/C " and the line must fit a DOS command tail.
  static constexpr std::size_t kMaxLine = 124;

  // `environment`: the entries passed on to every command, COMSPEC among them. `bundled` is the
  // interpreter used when no COMSPEC is set. `around_command` is called with true before a
  // command starts and with false after it ended (the terminal handed over and taken back).
  CommandShell(host::DosFileSystem& dos, std::vector<std::string> environment,
               std::filesystem::path bundled, std::function<void(bool)> around_command = {});

  // The bundled interpreter beside this program: ../libexec/tulvexa/command from its bin/.
  static std::filesystem::path bundled_interpreter();

  // Raises 5 for a line over 124 characters (before anything runs) or an interpreter that
  // cannot be started, 7 when memory is short. Returns the command's exit status.
  int run(std::string_view line) override;
  // Handed on in DOS_PINNED_NAMES, in place of any that this program was given.
  void pin_names(std::vector<host::PinnedName> pins) override;
  std::string take_messages() override;

  // Where a command's failure messages are shown, once it has ended and the terminal is back:
  // normally print_messages on the run's screen. None: they are only kept.
  void show_messages(std::function<void(std::string_view)> show) { show_ = std::move(show); }
  // The most of a command's messages that is shown and kept: a command that floods its
  // standard error neither fills the screen's history nor the run's memory.
  static constexpr std::size_t kMostMessageBytes = 4096;

 private:
  std::filesystem::path interpreter();

  host::DosFileSystem& dos_;
  std::vector<std::string> environment_;
  std::vector<std::string> pinned_environment_;  // environment_ with the pins of the moment
  std::filesystem::path bundled_;
  std::function<void(bool)> around_command_;
  std::function<void(std::string_view)> show_;
  std::string messages_;
};

// Prints a command's messages at the cursor, line by line, as the screen prints text: the
// line ends become the screen's, and control characters, which would move the cursor or
// colour a terminal, are shown as blanks.
void print_messages(ConsoleScreen& screen, std::string_view text);
