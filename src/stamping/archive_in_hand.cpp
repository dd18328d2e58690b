#include "stamping/archive_in_hand.h"

using io::Files;
using platform::HeldFile;

namespace stamping {

ArchiveInHand ArchiveInHand::find(Files& files, std::string_view folder, std::string_view name) {
  ArchiveInHand archive{std::string(folder) + std::string(name), std::string(name), std::nullopt};
  std::optional<host::DosEntry> entry = files.locate(archive.path);
  archive.entry = entry;
  if (entry && entry->exists && !entry->is_device) {
    // The look that found it gives its identity: a plain file's, nothing for anything else.
    archive.file = HeldFile{entry->dos_name, entry->host_path, entry->identity};
  }
  return archive;
}

}  // namespace stamping
