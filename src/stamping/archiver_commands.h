#pragma once
// Completing the stamp of one archive with pkzip: add the publicity copy, then set the
// archive's comment from the board's comment file, both keeping the archive's date.
#include <functional>
#include <string>
#include <string_view>

#include "platform/command_shell.h"
#include "run/console_screen.h"

class ArchiverCommands {
 public:
  static constexpr std::string_view kCommentFile = "c:\\pcb\\main\\kelvadro.txt";

  enum class Stage { Adding, Commenting };

  static std::string add_line(std::string_view archive_path, std::string_view copy_name);
  static std::string comment_line(std::string_view archive_path);

  // Shows the status message, runs the two commands and completes the message with " Ok!", or
  // " Failed!" when pkzip refused. The comment is set only once the copy is in, so an archive
  // never carries the stamp's comment without its publicity. Returns whether both succeeded.
  // `before` is told each command's stage before it runs.
  static bool stamp(ConsoleScreen& screen, ScreenPosition status_row, CommandRunner& commands,
                    std::string_view zip_directory, std::string_view archive_name,
                    std::string_view copy_name,
                    const std::function<void(Stage)>& before = {});
};
