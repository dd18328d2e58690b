/*
 * Fills a caller's buffer or string from a file by position, looping over pread until every byte
 * has arrived.
 */
#include "pkzip/reading/archive_file.h"

#include <unistd.h>

#include <cerrno>

namespace pkzip {

Status read_exactly(int fd, uint64_t offset, std::span<char> out) {
  size_t have = 0;
  while (have < out.size()) {
    // One pread may return fewer bytes than asked, so each round resumes at offset + have and
    // leaves the descriptor's own position alone.
    ssize_t got =
        ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Failure{FailureKind::CannotOpen, "cannot read the archive: " + error_text(errno)};
    }
    if (got == 0) return refused("the file ends inside a record");
    have += static_cast<size_t>(got);
  }
  return done();
}

Status read_exactly(int fd, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  return read_exactly(fd, offset, std::span<char>(out.data(), out.size()));
}

}  // namespace pkzip
