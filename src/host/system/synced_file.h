#pragma once
// Small files of the program's own, reached by host path and kept on the disk at each write, so
// that what a run was doing survives a kill or a power loss. Links are never followed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/system/dos_error.h"
#include "host/system/result.h"
#include "host/system/unique_fd.h"

namespace host {

// Which file a path names now: a file replaced under its name has another identity, even when
// it was given the inode number that the old one freed (its birth time tells them apart).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth = 0;  // nanoseconds since 1970; 0 where the file system keeps none
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file with no other name, the path itself no link; nothing for
// anything else, or nothing at all.
std::optional<FileIdentity> plain_file_identity(const std::filesystem::path& path);

// Whether anything at all lies at the path (a dangling link counts).
bool entry_exists(const std::filesystem::path& path);

// The bytes of a regular file of at most `most` bytes; an empty string when nothing is there.
// 75 for a link or anything but a regular file, 63 for a longer file.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t most);

// Removes the file and puts the removal on the disk; nothing there is no error.
DosError remove_synced(const std::filesystem::path& path);

// Puts the names made and removed in a folder on the disk.
DosError sync_folder(const std::filesystem::path& folder);

// A file written in place, each write on the disk before it returns (unless `durable` is false:
// then it goes to the disk with the next durable write, or later).
class SyncedFile {
 public:
  SyncedFile() = default;
  // Opens the file, creating it (and putting its name on the disk) when it is missing. 75 for a
  // link or anything but a regular file.
  static Result<SyncedFile> open(const std::filesystem::path& path);
  DosError write_at(std::uint64_t offset, std::string_view bytes, bool durable = true);
  bool is_open() const { return fd_.valid(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

}  // namespace host
