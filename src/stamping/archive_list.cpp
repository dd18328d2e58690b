/*
 * The steps share no members, only the list file on disk: prepare clears an old one, list has the
 * interpreter write a new one, open reads it and remove deletes it.
 */
#include "stamping/archive_list.h"

#include "io/run_error.h"
#include "stamping/command_lines.h"

using io::Files;
using io::RunError;
using io::TextFile;
using platform::CommandRunner;

namespace stamping {

void ArchiveList::prepare(Files& files, const UploadFolder& folder) {
  // Checked first: a refused folder raises here, before the old list is touched.
  files.check_command_path(folder.typed(), lines::kPattern);
  if (files.matches_any(lines::kListName)) files.remove(lines::kListName);
}

void ArchiveList::unprotect(CommandRunner& commands, const UploadFolder& folder,
                            std::string_view pattern) {
  commands.run(lines::unprotect(folder.typed(), pattern));
}

void ArchiveList::list(CommandRunner& commands, Files& files, const UploadFolder& folder,
                       std::string_view pattern) {
  if (int status = commands.run(lines::listing(folder.typed(), pattern)); status != 0) {
    // A list cut short would leave uploads unstamped with nothing said: the run ends here.
    if (files.matches_any(lines::kListName)) files.remove(lines::kListName);
    // The interpreter's status is compared as a DOS error number: 61 stays disk full, while any
    // other non-zero status, such as 1, becomes 75.
    throw RunError(status == static_cast<int>(host::DosError::DiskFull)
                       ? host::DosError::DiskFull
                       : host::DosError::PathFileAccessError);
  }
}

TextFile ArchiveList::open(Files& files) { return files.open_for_reading(lines::kListName); }

void ArchiveList::remove(Files& files) {
  // The list may still be open from open(); this closes the caller's other files too.
  files.close_all();
  files.remove(lines::kListName);
}

}  // namespace stamping
