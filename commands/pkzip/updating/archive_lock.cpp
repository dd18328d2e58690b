#include "pkzip/updating/archive_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "pkzip/reading/archive_file.h"

namespace pkzip {

Status lock_archive(int fd) {
  // flock locks belong to the open file, not to the process, so they also keep apart two
  // updates that one process might make, and they work on every local file system.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return Failure{FailureKind::CannotOpen, "cannot lock the archive: " + error_text(errno)};
    }
  }
  return done();
}

}  // namespace pkzip
