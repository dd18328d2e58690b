#pragma once
// The archives of the ZIP directory: made writable and listed into "dir.$$$" by the command
// interpreter, then read back one name at a time.
#include <string>
#include <string_view>

#include "io/files.h"
#include "platform/command_shell.h"
#include "run/console_screen.h"

class ArchiveList {
 public:
  static constexpr std::string_view kListName = "dir.$$$";

  static constexpr std::string_view kPattern = "*.zip";

  // The two command lines for a ZIP directory (ending in "\"), used exactly as typed; one
  // archive's name in place of the pattern lists that archive alone.
  static std::string unprotect_line(std::string_view dir, std::string_view pattern = kPattern);
  static std::string listing_line(std::string_view dir, std::string_view pattern = kPattern);

  // Raises 64 for a directory that breaks the file-name rules or holds a blank or a character
  // that a command line gives a meaning; nothing has run then.
  static void check_directory(host::DosFileSystem& dos, std::string_view dir);

  // Shows the search message and runs both lines, after removing a list left by an earlier run
  // so that a folder without archives can never be read through it.
  static void build(ConsoleScreen& screen, CommandRunner& commands, Files& files,
                    std::string_view dir, std::string_view pattern = kPattern);

  static TextFile open(Files& files);  // 53 when no archive was listed
  static void remove(Files& files);    // closes all files first
};
