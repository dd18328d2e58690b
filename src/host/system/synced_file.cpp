/*
 * Reads, writes, removes and identifies small files so that, by default, a change is on the disk
 * before success is reported. A made or removed name is kept by syncing its parent folder, and
 * contents by syncing the descriptor after the write. Reading and opening check the file through
 * the descriptor already held, so the checks apply to the very file that is then used.
 */
#include "host/system/synced_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "host/system/write_all.h"

namespace host {
namespace fs = std::filesystem;

namespace {

// A bare file name has an empty parent, which sync_folder takes as the current folder.
DosError sync_folder_of(const fs::path& path) { return sync_folder(path.parent_path()); }

}  // namespace

DosError sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return dos_error_from_errno(errno, true);
  if (::fsync(fd.get()) != 0) return dos_error_from_errno(errno);
  return DosError::None;
}

std::optional<FileIdentity> plain_file_identity(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &st) != 0 ||
      !S_ISREG(st.stx_mode) || st.stx_nlink != 1) {
    return std::nullopt;
  }
  FileIdentity identity{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, 0};
  // The mask tells whether the file system supplied a birth time: 2 s and 5 ns become 2000000005,
  // otherwise birth stays 0.
  if (st.stx_mask & STATX_BTIME) {
    identity.birth = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u +
                     st.stx_btime.tv_nsec;
  }
  return identity;
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> read_small_file(const fs::path& path, std::size_t most) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, which the regular-file check
  // then refuses.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return errno == ELOOP ? DosError::PathFileAccessError : dos_error_from_errno(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return dos_error_from_errno(errno);
  if (!S_ISREG(st.st_mode)) return DosError::PathFileAccessError;
  if (static_cast<std::uint64_t>(st.st_size) > most) return DosError::BadRecordNumber;
  // The size is fixed here, so bytes appended later are not read.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return dos_error_from_errno(errno);
    if (n == 0) break;  // cut while read: what is there
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

DosError remove_synced(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    return errno == ENOENT ? DosError::None : dos_error_from_errno(errno);
  }
  return sync_folder_of(path);
}

Result<SyncedFile> SyncedFile::open(const fs::path& path) {
  bool created = false;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) {
    // O_EXCL makes `created` true only when this call made the file; if another process makes it
    // in between, the open fails.
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    created = fd.valid();
  }
  if (!fd.valid()) {
    return errno == ELOOP ? DosError::PathFileAccessError : dos_error_from_errno(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return dos_error_from_errno(errno);
  // With a second hard link, writes made here would also change the file under its other name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return DosError::PathFileAccessError;
  if (created) {
    if (DosError error = sync_folder_of(path); error != DosError::None) return error;
  }
  SyncedFile file;
  file.fd_ = std::move(fd);
  return file;
}

DosError SyncedFile::write_at(std::uint64_t offset, std::string_view bytes, bool durable) {
  if (!fd_.valid()) return DosError::BadFileNameOrNumber;
  if (int error = write_all_at(fd_.get(), bytes, offset)) return dos_error_from_errno(error);
  // fdatasync covers the whole file, so earlier writes made with `durable` false go to the disk
  // too.
  if (durable && ::fdatasync(fd_.get()) != 0) return dos_error_from_errno(errno);
  return DosError::None;
}

}  // namespace host
