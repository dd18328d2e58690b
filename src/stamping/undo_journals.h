#pragma once
// pkzip's undo journal beside an archive: ".NAME.pkzip-undo" (NAME: the archive's host file
// name). pkzip settles it itself ("pkzip -t"); the run only asks it to before it reads the
// archive's tail, so a stamp cut short is never judged by a torn or half-rolled-back tail.
#include <filesystem>

#include "platform/command_shell.h"
#include "stamping/archive_in_hand.h"

namespace stamping {

class UndoJournals {
 public:
  // Where pkzip keeps the undo journal of the archive at `archive` (a host path).
  static std::filesystem::path beside(const std::filesystem::path& archive);

  // Runs the settling line for the archive when its undo journal lies beside its file, with
  // the file held and kept apart (platform/command_shell.h); the status is pkzip's (0: nothing
  // to do, or no file).
  static int settle_if_left(platform::CommandRunner& commands, const ArchiveInHand& archive);
};

}  // namespace stamping
