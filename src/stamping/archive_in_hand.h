#pragma once
// The archive that the run has in hand: the upload folder and the listed name, joined here once
// into the DOS path that every command line names, and the file that path found when the
// archive's turn came, which the commands that change it are held to.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/files.h"
#include "platform/command_shell.h"

namespace stamping {

struct ArchiveInHand {
  std::string path;  // "D:\UPLOAD\FILE.ZIP": the folder (ending in "\") and the name
  std::string name;  // "FILE.ZIP", as listed and shown
  std::optional<platform::HeldFile> file;  // nothing when the path found no file
  // The entry as the look that found it saw it; nothing when the path could not be looked up.
  std::optional<host::DosEntry> entry = std::nullopt;

  // The archive `name` of `folder` as it is found now; a device or nothing there holds no file.
  static ArchiveInHand find(io::Files& files, std::string_view folder, std::string_view name);

  // Holds the archive's file for the commands run while the hold lives (none when it has none).
  [[nodiscard]] platform::CommandRunner::Hold hold(platform::CommandRunner& commands) const {
    using platform::HeldFile;
    return commands.hold(file ? std::vector<HeldFile>{*file} : std::vector<HeldFile>{});
  }
};

}  // namespace stamping
