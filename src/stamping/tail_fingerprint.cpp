/*
 * Cuts the fixed-size window near a file's end, and throws for a reference file too short to have
 * one.
 */
#include "stamping/tail_fingerprint.h"

#include "io/run_error.h"

using io::ByteFile;
using io::Files;
using io::RunError;

namespace stamping {

std::optional<TailFingerprint::Window> TailFingerprint::read_window(const ByteFile& file) {
  int64_t size = file.size();
  if (size < kSmallestFile) return std::nullopt;
  // For 79 bytes this reads offsets 1 to 77; the last byte stays outside.
  return file.read_at(size - 78, kWindowSize);
}

TailFingerprint::Window TailFingerprint::read_reference(Files& files, std::string_view path) {
  ByteFile file = files.open_existing(path);
  std::optional<Window> window = read_window(file);
  file.close();
  if (!window) throw RunError(host::DosError::BadRecordNumber);
  return *window;
}

}  // namespace stamping
