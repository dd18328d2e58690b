#pragma once
// Recognising a stamped archive: stamped archives end with the same comment, so the 77 bytes
// that end two bytes before an archive's end are the same as those of the reference file. An
// archive that came in by XMODEM or through a pipe ends in transfer padding after its comment:
// its window is taken where the archive ends, before the padding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/files.h"

namespace stamping {

class TailFingerprint {
 public:
  static constexpr int kWindowSize = 77;
  static constexpr int64_t kSmallestFile = kWindowSize + 2;
  using Window = std::string;  // exactly 77 bytes, any values

  // Positions s-78 to s-2 of an archive of s bytes (the file without its transfer padding);
  // nothing for one shorter than 79 bytes.
  static std::optional<Window> read_window(const io::ByteFile& file);

  // The bytes of transfer padding (all Ctrl-Z or all zero) after the comment of the archive in
  // `file`, which pkzip drops when it stamps it; 0 when the file ends with its comment or is
  // no archive. What the run's log says of a stamp ("transfer padding of N bytes dropped").
  static int64_t transfer_padding(const io::ByteFile& file);

  // The reference file's window, read once per run: 53 when the file is missing (it is never
  // created), 63 when it is shorter than 79 bytes.
  static Window read_reference(io::Files& files, std::string_view path);

  static bool same_stamp(const Window& a, const Window& b) { return a == b; }
};

}  // namespace stamping
