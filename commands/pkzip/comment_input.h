#pragma once
// The archive comment as pkzip -z takes it from standard input.
#include <string>

#include "pkzip/format/failure.h"

namespace pkzip {

struct CommentInput {
  std::string text;  // byte for byte: code page 850, ANSI escape codes and CR LF stay as they are
  bool cut = false;  // the input held more than 65,535 bytes before its end
};

// The bytes of `fd` up to the first Ctrl-Z (which ends a DOS text file) or the end, at most
// 65,535 of them (what the end record can count); reading stops there.
Expected<CommentInput> read_comment(int fd);

}  // namespace pkzip
