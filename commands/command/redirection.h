#pragma once
// Opening the files of a command's redirections through the DOS names of the host layer.
#include <vector>

#include "command/command_line.h"
#include "command/file_snapshots.h"
#include "host/dos/dos_file_system.h"
#include "host/system/result.h"
#include "host/system/unique_fd.h"

namespace command {

// The open files of one command's redirections. A later redirection of a kind replaces an
// earlier one, as in DOS; the earlier file is still created.
struct OpenRedirections {
  host::UniqueFd input;   // "<": read
  host::UniqueFd output;  // ">": created and emptied; ">>": created, writes at the end
};

// Every name is located before any file is opened, and the inputs are opened before the
// outputs, so a line that names a missing input or a bad name empties no file.
// An output that is a symbolic link (dangling or not) or a file with another name is refused,
// 75, and left as it is.
// An input that a snapshot stands for reads the snapshot (file_snapshots.h), even once the
// file itself is gone.
// Errors: those of DosFileSystem::locate and open; 53 for an input that does not exist.
host::Result<OpenRedirections> open_redirections(host::DosFileSystem& dos,
                                                 const std::vector<Redirection>& redirections,
                                                 const std::vector<FileSnapshot>& snapshots = {});

}  // namespace command
