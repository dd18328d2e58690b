#pragma once
// The copy of the publicity file that one archive gets: a random 8.3 name in the current
// directory and a random number of zero bytes at its end, so every added member differs.
#include <functional>
#include <string>
#include <string_view>

#include "io/files.h"
#include "platform/command_shell.h"
#include "run/console_screen.h"
#include "stamping/random_source.h"

namespace stamping {

class PublicityCopy {
 public:
  static constexpr int kNameCharacters = 8;
  static constexpr int kMostPadding = 77;

  // "A"-"Z" and "0"-"9", equally likely, from one draw.
  static char random_character(double u);
  // 0 to 77 zero bytes, equally likely, from one draw.
  static int padding_count(double u);
  // The characters, ".", and the last three characters of the publicity path (5 when the path
  // is shorter than three).
  static std::string copy_name(std::string_view characters, std::string_view publicity_path);
  static std::string copy_line(std::string_view publicity_path, std::string_view copy_name);

  struct Made {
    std::string name;
    int padding = 0;
  };

  // Shows the status message, copies the publicity file with the command interpreter and pads
  // the copy. A copy that fails raises 53 and leaves no copy behind. `before_copy` is told the
  // copy's name before the copy command runs.
  //
  // The copy is never synced, and its folder neither: pkzip reads the whole copy into memory
  // and deflates it before it writes its undo journal, and syncs the archive with the member in
  // it before it gives that journal up, so a power cut leaves the archive as it was or with the
  // whole member, whatever became of the copy on the disk. A copy that the cut lost, or left
  // empty, is only one file less for the next run to remove (the run journal names it).
  static Made make(run::ConsoleScreen& screen, run::ScreenPosition status_row,
                   platform::CommandRunner& commands, io::Files& files, RandomSource& random,
                   std::string_view publicity_path, std::string_view archive_name,
                   const std::function<void(const std::string&)>& before_copy = {});
};

}  // namespace stamping
