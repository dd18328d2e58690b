/*
 * Carries file contents from a run to the commands it starts, as sealed files in memory named in
 * an environment variable. The run calls hold_in_memory and file_snapshots_entry; the command gets
 * the list back with parse_file_snapshots, picks a file with snapshot_of and reads it through
 * open_snapshot. The descriptor numbers mean something only in a process that inherited them.
 */
#include "command/file_snapshots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "host/system/dos_error.h"
#include "host/system/hex_text.h"
#include "host/system/write_all.h"

namespace command {
namespace {

constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Only what a run makes: a file in memory sealed against any change.
bool is_sealed_snapshot(int fd) {
  // A descriptor that cannot carry seals gives -1, whose bits are all set, so the mask alone would
  // accept it.
  int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & kSeals) == kSeals;
}

}  // namespace

host::Result<int> hold_in_memory(std::string_view bytes) {
  // MFD_CLOEXEC is left out so that started programs inherit the descriptor. Without
  // MFD_ALLOW_SEALING the seals below would be refused.
  int fd = ::memfd_create("tulvexa-snapshot", MFD_ALLOW_SEALING);
  if (fd < 0) {
    return errno == ENOMEM || errno == EMFILE || errno == ENFILE ? host::DosError::OutOfMemory
                                                                 : host::dos_error_from_errno(errno);
  }
  // The bytes go in first, as F_SEAL_WRITE refuses every later write.
  if (!host::write_all(fd, bytes) || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    // Taken before close, which may change errno.
    host::DosError error = host::dos_error_from_errno(errno);
    ::close(fd);
    return error;
  }
  return fd;
}

std::string file_snapshots_entry(const std::vector<FileSnapshot>& snapshots) {
  std::string out = std::string(kFileSnapshotsVariable) + "=";
  for (const FileSnapshot& snapshot : snapshots) {
    // Only the bare prefix ends in "=", since an entry ends in a digit, so this puts ";" between
    // entries and none before the first.
    if (out.back() != '=') out += ';';
    host::append_hex(out, snapshot.host_path.string());
    out += ':';
    out += std::to_string(snapshot.fd);
  }
  return out;
}

std::vector<FileSnapshot> parse_file_snapshots(std::string_view value) {
  std::vector<FileSnapshot> snapshots;
  while (!value.empty()) {
    size_t end = value.find(';');
    std::string_view entry = value.substr(0, end);
    // The entry is cut off before it is checked, so that each `continue` below still moves on.
    value.remove_prefix(end == std::string_view::npos ? value.size() : end + 1);
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::optional<std::string> path = host::path_bytes_from_hex(entry.substr(0, colon));
    std::string_view number = entry.substr(colon + 1);
    int fd = -1;
    auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
    // The number has to fill its field, so "5x" is refused, and 0 to 2 are the standard streams,
    // never a snapshot.
    if (!path || error != std::errc() || at != number.data() + number.size() || fd < 3) continue;
    FileSnapshot snapshot{*path, fd};
    if (snapshot.host_path.is_absolute() && is_sealed_snapshot(fd)) snapshots.push_back(snapshot);
  }
  return snapshots;
}

const FileSnapshot* snapshot_of(const std::vector<FileSnapshot>& snapshots,
                                const std::filesystem::path& host_path) {
  for (const FileSnapshot& snapshot : snapshots) {
    // Paths are compared as written, with no link or ".." resolved.
    if (snapshot.host_path == host_path) return &snapshot;
  }
  return nullptr;
}

host::Result<int> open_snapshot(const FileSnapshot& snapshot) {
  // A new open of the file in memory: its own position, at the first byte.
  std::string name = "/proc/self/fd/" + std::to_string(snapshot.fd);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return host::dos_error_from_errno(errno);
  return fd;
}

}  // namespace command
