#include "stamping/undo_journals.h"

#include "host/dos/undo_journal_name.h"
#include "host/system/synced_file.h"
#include "stamping/command_lines.h"

using platform::CommandRunner;

namespace stamping {

std::filesystem::path UndoJournals::beside(const std::filesystem::path& archive) {
  return host::undo_journal_beside(archive);
}

int UndoJournals::settle_if_left(CommandRunner& commands, const ArchiveInHand& archive) {
  if (!archive.file || !host::entry_exists(beside(archive.file->host_path))) return 0;
  // A journal beside an archive is pkzip's own, left by an update cut short, or an uploader's:
  // this archive's commands are programs of their own for the rest of the run, so that one that
  // fails on it fails alone.
  commands.keep_apart(archive.file->host_path);
  CommandRunner::Hold held = archive.hold(commands);
  return commands.run(lines::settle(archive.path));
}

}  // namespace stamping
