#pragma once
// The archives of the ZIP directory: made writable and listed into "dir.$$$" by the command
// interpreter, then read back one name at a time.
#include <string>
#include <string_view>

#include "io/files.h"
#include "platform/command_shell.h"
#include "run/console_screen.h"

namespace stamping {

class ArchiveList {
 public:
  static constexpr std::string_view kListName = "dir.$$$";

  static constexpr std::string_view kPattern = "*.zip";

  // The two command lines for a ZIP directory (ending in "\"), used exactly as typed; one
  // archive's name in place of the pattern lists that archive alone.
  static std::string unprotect_line(std::string_view dir, std::string_view pattern = kPattern);
  static std::string listing_line(std::string_view dir, std::string_view pattern = kPattern);

  // Raises 64 for a directory that breaks the file-name rules or is no plain word of a command
  // line (is_command_word); nothing has run then.
  static void check_directory(io::Files& files, std::string_view dir);

  // Shows the search message and runs both lines, after removing a list left by an earlier run
  // so that a folder without archives can never be read through it. A listing line that fails
  // deletes what it wrote and raises 61 when the interpreter says the disk is full, else 75;
  // the unprotect line's failures are the files' own (a link, say) and go unnoticed.
  static void build(run::ConsoleScreen& screen, platform::CommandRunner& commands, io::Files& files,
                    std::string_view dir, std::string_view pattern = kPattern);

  static io::TextFile open(io::Files& files);  // 53 when no archive was listed
  static void remove(io::Files& files);    // closes all files first
};

}  // namespace stamping
