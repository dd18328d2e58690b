/*
 * Gathers the comment in pieces of up to 4096 bytes, retrying a read that a signal interrupted.
 */
#include "pkzip/comment_input.h"

#include <unistd.h>

#include <cerrno>

#include "pkzip/format/failure.h"
#include "pkzip/format/zip_format.h"

namespace pkzip {

Expected<CommentInput> read_comment(int fd) {
  constexpr char kCtrlZ = 0x1A;
  CommentInput comment;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Failure{FailureKind::CannotOpen, "cannot read the comment: " + error_text(errno)};
    }
    std::string_view piece(buffer, static_cast<size_t>(got));
    size_t stop = piece.find(kCtrlZ);
    // Without a Ctrl-Z, stop is npos and substr takes the whole piece.
    comment.text.append(piece.substr(0, stop));
    // Exactly kMaxComment bytes pass uncut; it takes one more to set cut.
    if (comment.text.size() > kMaxComment) {
      comment.text.resize(kMaxComment);
      comment.cut = true;
      break;
    }
    if (got == 0 || stop != std::string_view::npos) break;
  }
  return comment;
}

}  // namespace pkzip
