#include "stamping/archive_in_hand.h"

#include "host/system/synced_file.h"

using io::Files;
using platform::HeldFile;

namespace stamping {

ArchiveInHand ArchiveInHand::find(Files& files, std::string_view folder, std::string_view name) {
  ArchiveInHand archive{std::string(folder) + std::string(name), std::string(name), std::nullopt};
  std::optional<host::DosEntry> entry = files.locate(archive.path);
  if (entry && entry->exists && !entry->is_device) {
    archive.file = HeldFile{entry->dos_name, entry->host_path,
                            host::plain_file_identity(entry->host_path)};
  }
  return archive;
}

}  // namespace stamping
