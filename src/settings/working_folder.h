#pragma once
// The working folder must lie on a drive of DOS_DRIVES: the configuration, the list file and
// the publicity copies are relative names, and a folder outside every drive would otherwise be
// taken for the root of C:, where they are not.
#include <filesystem>
#include <optional>
#include <string>

#include "host/dos/drive_map.h"

namespace settings {

class WorkingFolder {
 public:
  // The line for standard error (ending in "\n") when `folder` lies on no drive of `drives`;
  // `dos_drives` is DOS_DRIVES as set (null when unset), shown as it is. An empty `folder` is
  // one that the system could not tell (removed while the sysop stood in it).
  static std::optional<std::string> outside_drives(const host::DriveMap& drives,
                                                   const std::filesystem::path& folder,
                                                   const char* dos_drives);
};

}  // namespace settings
