/*
 * Gathers the comment in blocks of up to 4096 bytes until the input ends, a Ctrl-Z turns up or the
 * limit is passed; a read error other than an interruption drops the text gathered so far.
 */
#include "pkzip/comment_input.h"

#include <unistd.h>

#include <cerrno>

#include "host/system/zip_tail.h"
#include "pkzip/format/failure.h"
#include "pkzip/format/zip_format.h"

namespace pkzip {

Expected<CommentInput> read_comment(int fd) {
  CommentInput comment;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Failure{FailureKind::CannotOpen, "cannot read the comment: " + error_text(errno)};
    }
    std::string_view piece(buffer, static_cast<size_t>(got));
    std::string_view text = host::up_to_ctrl_z(piece);
    bool stopped = text.size() < piece.size();
    comment.text.append(text);
    // Exactly kMaxComment bytes is not a cut; one more byte before the end is.
    if (comment.text.size() > kMaxComment) {
      comment.text.resize(kMaxComment);
      comment.cut = true;
      break;
    }
    if (got == 0 || stopped) break;
  }
  return comment;
}

}  // namespace pkzip
