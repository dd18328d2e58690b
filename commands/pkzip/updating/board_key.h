#pragma once
// The board's key: 32 random bytes that seal the stamp journal of every upload folder, so that
// a journal found where uploaders write is applied only when the board wrote it. One key per
// board, made by the board's first run (mode 600) in a folder of the board's own that no
// uploader reaches, and read by every node; it is never shown, logged or handed on, only its
// path.
#include <array>
#include <filesystem>

#include "pkzip/format/failure.h"

namespace pkzip {

struct BoardKey {
  std::array<unsigned char, 32> bytes{};
};

// The key at `path`, made there when there is none. A key that is anything but a regular file
// of this user, of 32 bytes, readable by no one else (mode 600 or stricter) is refused, and
// so is a link: CannotOpen with why.
Expected<BoardKey> load_or_make_board_key(const std::filesystem::path& path);

// The key at `path`, never made.
Expected<BoardKey> load_board_key(const std::filesystem::path& path);

}  // namespace pkzip
