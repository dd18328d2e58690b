#pragma once
// Handing command lines to the command interpreter: the only way the run changes archives.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_file_system.h"
#include "host/pinned_names.h"

// What the run needs of a command line: run it, wait, and tell its exit status.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual int run(std::string_view line) = 0;
  // The names pinned for the commands run from now on (none: an empty list), so that they find
  // the files the run means as the run finds them.
  virtual void pin_names(std::vector<host::PinnedName> pins) = 0;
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

 private:
  std::filesystem::path interpreter();

  host::DosFileSystem& dos_;
  std::vector<std::string> environment_;
  std::vector<std::string> pinned_environment_;  // environment_ with the pins of the moment
  std::filesystem::path bundled_;
  std::function<void(bool)> around_command_;
};
