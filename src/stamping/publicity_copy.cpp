/*
 * Makes a randomly named copy of the publicity file in the current directory and pads it with a
 * random number of zero bytes. The name is drawn and checked before the copy command runs, and the
 * padding is drawn only once the copy exists.
 */
#include "stamping/publicity_copy.h"

#include <cmath>

#include "io/run_error.h"

using io::ByteFile;
using io::Files;
using io::RunError;
using platform::CommandRunner;
using run::ConsoleScreen;
using run::ScreenPosition;

namespace stamping {

using host::DosError;

char PublicityCopy::random_character(double u) {
  // With u from 0 up to but not including 1, r runs from 1 to 36: 1 to 26 give A to Z, 27 to 36
  // give 0 to 9. For u = 0.75, r is 28 and the character is 49, "1". A u of 1 would give ":".
  int r = static_cast<int>(std::floor(u * 36)) + 1;
  return static_cast<char>(r < 27 ? r + 64 : r + 21);
}

int PublicityCopy::padding_count(double u) {
  return static_cast<int>(std::floor(u * (kMostPadding + 1)));
}

std::string PublicityCopy::copy_name(std::string_view characters,
                                     std::string_view publicity_path) {
  // The last three characters serve as the extension, so "C:\PUB.TXT" gives "TXT". A shorter path
  // would make the subtraction below wrap around.
  if (publicity_path.size() < 3) throw RunError(DosError::IllegalFunctionCall);
  return std::string(characters) + "." + std::string(publicity_path.substr(publicity_path.size() - 3));
}

std::string PublicityCopy::copy_line(std::string_view publicity_path,
                                     std::string_view copy_name) {
  return "copy /Y " + std::string(publicity_path) + " " + std::string(copy_name) + " > nul";
}

PublicityCopy::Made PublicityCopy::make(ConsoleScreen& screen, ScreenPosition status_row,
                                        CommandRunner& commands, Files& files,
                                        RandomSource& random, std::string_view publicity_path,
                                        std::string_view archive_name,
                                        const std::function<void(const std::string&)>&
                                            before_copy) {
  std::string characters;
  for (int i = 0; i < kNameCharacters; ++i) characters += random_character(random.next());
  screen.write_status(status_row,
                      "* ADD internal publicity to " + std::string(archive_name) + "...", false);

  Made made;
  made.name = copy_name(characters, publicity_path);
  // A name that the file-name rules refuse is refused before the copy command can make it.
  files.check_name(made.name);
  if (before_copy) before_copy(made.name);

  if (commands.run(copy_line(publicity_path, made.name)) != 0) {
    // A failed copy may have left part of a file, which is removed before the error is raised.
    if (files.has_file(made.name)) files.remove(made.name);
    throw RunError(DosError::FileNotFound);
  }
  screen.print_line(" Ok!");

  ByteFile copy = files.open_existing(made.name);
  int64_t size = copy.size();
  made.padding = padding_count(random.next());
  copy.write_at(size + 1, std::string(static_cast<size_t>(made.padding), '\0'));
  copy.close();
  return made;
}

}  // namespace stamping
