#include "stamping/undo_journals.h"

#include "host/dos/undo_journal_name.h"
#include "host/system/synced_file.h"

std::filesystem::path UndoJournals::beside(const std::filesystem::path& archive) {
  return host::undo_journal_beside(archive);
}

std::string UndoJournals::settle_line(std::string_view archive_path) {
  return "pkzip -t " + std::string(archive_path) + " > nul";
}

int UndoJournals::settle_if_left(CommandRunner& commands,
                                 const std::vector<host::PinnedName>& pin,
                                 std::string_view archive_path) {
  if (pin.empty() || !host::entry_exists(beside(pin.front().host_path))) return 0;
  commands.pin_names(pin);
  int status = commands.run(settle_line(archive_path));
  commands.pin_names({});
  return status;
}
