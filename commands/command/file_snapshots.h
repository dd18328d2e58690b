#pragma once
// Files that the lines read as a run read them, not as they are by the line's turn: the run
// reads the board's comment file once, for its checks, and every archive of the run gets
// those very bytes, whatever the sysop saves meanwhile.
//
// A snapshot is a sealed file in memory that the run keeps open for its commands, which inherit
// it. A "<" whose name finds the snapshot's file, or finds nothing where it was, reads the
// snapshot from its first byte instead.
//
// Handed on in the environment: DOS_FILE_SNAPSHOTS=HEX:FD;HEX:FD;... where HEX is the host
// path's bytes in hexadecimal and FD the descriptor that holds its bytes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/result.h"

namespace command {

struct FileSnapshot {
  std::filesystem::path host_path;  // the file it stands for, absolute
  int fd = -1;                      // a sealed file in memory that holds its bytes
  bool operator==(const FileSnapshot&) const = default;
};

inline constexpr std::string_view kFileSnapshotsVariable = "DOS_FILE_SNAPSHOTS";

// A sealed file in memory that holds `bytes`, open for reading and left open across exec, so
// that the programs a run starts have it too. The caller closes it. Errors: 7 when memory is
// short, the DOS error of the failed write otherwise.
host::Result<int> hold_in_memory(std::string_view bytes);

// "DOS_FILE_SNAPSHOTS=..." for an environment.
std::string file_snapshots_entry(const std::vector<FileSnapshot>& snapshots);

// The snapshots of a DOS_FILE_SNAPSHOTS value. Entries that do not parse, a relative path and
// a descriptor that is no sealed file in memory (which no run hands on) are left out: their
// files are read as they are.
std::vector<FileSnapshot> parse_file_snapshots(std::string_view value);

// The snapshot that stands for `host_path`, or null.
const FileSnapshot* snapshot_of(const std::vector<FileSnapshot>& snapshots,
                                const std::filesystem::path& host_path);

// A new descriptor (O_CLOEXEC) that reads the snapshot from its first byte.
host::Result<int> open_snapshot(const FileSnapshot& snapshot);

}  // namespace command
