/*
 * Has the command interpreter clear the read-only attributes and write the matching names to a
 * list file, which is then opened for reading and finally deleted. The same folder and pattern go
 * into both command lines, so the folder is checked before either runs.
 */
#include "stamping/archive_list.h"

#include "host/system/code_page.h"
#include "io/run_error.h"

using io::Files;
using io::RunError;
using io::TextFile;
using platform::CommandRunner;
using run::ConsoleScreen;

namespace stamping {

std::string ArchiveList::unprotect_line(std::string_view dir, std::string_view name) {
  std::string pattern = std::string(dir) + std::string(name);
  return "if exist " + pattern + " attrib -r " + pattern + " > nul";
}

std::string ArchiveList::listing_line(std::string_view dir, std::string_view name) {
  std::string pattern = std::string(dir) + std::string(name);
  return "if exist " + pattern + " dir " + pattern + " /B > " + std::string(kListName);
}

void ArchiveList::check_directory(Files& files, std::string_view dir) {
  files.check_command_path(dir, kPattern);
}

void ArchiveList::build(ConsoleScreen& screen, CommandRunner& commands, Files& files,
                        std::string_view dir, std::string_view pattern) {
  screen.print("* Search files in " + host::upper_case(std::string(dir) + std::string(pattern)) +
               " ...");
  // A refused folder throws here, while an earlier list is still in place.
  check_directory(files, dir);
  if (files.matches_any(kListName)) files.remove(kListName);
  commands.run(unprotect_line(dir, pattern));
  screen.print("...");
  if (int status = commands.run(listing_line(dir, pattern)); status != 0) {
    // A list cut short would leave uploads unstamped with nothing said: the run ends here.
    if (files.matches_any(kListName)) files.remove(kListName);
    // The interpreter's exit status is compared as a DOS error number; any nonzero status but disk
    // full becomes the general path error.
    throw RunError(status == static_cast<int>(host::DosError::DiskFull)
                       ? host::DosError::DiskFull
                       : host::DosError::PathFileAccessError);
  }
  screen.print_line(" Ok!");
}

TextFile ArchiveList::open(Files& files) { return files.open_for_reading(kListName); }

void ArchiveList::remove(Files& files) {
  files.close_all();
  files.remove(kListName);
}

}  // namespace stamping
