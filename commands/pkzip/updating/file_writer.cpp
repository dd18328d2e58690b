/*
 * Turns single file system calls into the error numbers that FileWriter promises, keeping no state
 * between calls. A new archive passes through create_unnamed, write_at, sync and publish, or
 * through create and rename_new where unnamed files are not supported. A descriptor handed out is
 * the caller's to close.
 */
#include "pkzip/updating/file_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/system/write_all.h"

namespace pkzip {

int PosixFileWriter::write_at(int fd, std::string_view bytes, uint64_t offset) {
  return host::write_all_at(fd, bytes, offset);
}

int PosixFileWriter::truncate(int fd, uint64_t size) {
  // A size beyond the present end extends the file with zero bytes.
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int PosixFileWriter::sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int PosixFileWriter::set_mtime(int fd, const timespec& mtime) {
  // The access time comes first and is left as it is.
  timespec times[2] = {{0, UTIME_OMIT}, mtime};
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

int PosixFileWriter::create(const std::filesystem::path& path, mode_t mode, int& fd) {
  // O_EXCL makes a taken name fail with EEXIST, even a dangling link.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  return fd >= 0 ? 0 : errno;
}

int PosixFileWriter::create_unnamed(const std::filesystem::path& folder, mode_t mode, int& fd) {
  // Without O_EXCL here, since that flag would forbid linking the file later; closed before
  // publish(), it vanishes.
  fd = ::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, mode);
  return fd >= 0 ? 0 : errno;
}

int PosixFileWriter::publish(int fd, const std::filesystem::path& path) {
  // linkat with AT_EMPTY_PATH needs a privilege; the /proc link does the same for anyone.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Without AT_SYMLINK_FOLLOW the /proc link itself would be linked, not the open file.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                          : errno;
}

int PosixFileWriter::rename_new(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // The kernel checks and renames in one step, where a plain rename would replace `to`.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
}

int PosixFileWriter::remove(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace pkzip
