#include "settings/working_folder.h"

namespace settings {

namespace fs = std::filesystem;

std::optional<std::string> WorkingFolder::outside_drives(const host::DriveMap& drives,
                                                         const fs::path& folder,
                                                         const char* dos_drives) {
  if (folder.empty()) {
    return std::string(
        "tulvexa: the working folder is gone or cannot be read; run it from the "
        "board's folder\n");
  }
  // place() falls back to the root of C: for a folder outside every drive: only a folder
  // below a drive's root, or that root itself, lies on a drive.
  host::DriveMap::Place place = drives.place(folder);
  std::optional<fs::path> root = drives.root(place.drive);
  std::error_code ec;
  if (root && (!place.directory.empty() || fs::equivalent(*root, folder, ec))) {
    return std::nullopt;
  }
  std::string value =
      dos_drives == nullptr ? "unset, that is C=/" : "\"" + std::string(dos_drives) + "\"";
  return "tulvexa: the working folder " + folder.string() + " lies on no drive of DOS_DRIVES (" +
         value + "); run it from the board's folder or map that folder to a drive\n";
}

}  // namespace settings
