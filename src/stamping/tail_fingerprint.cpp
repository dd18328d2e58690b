#include "stamping/tail_fingerprint.h"

#include <algorithm>

#include "host/system/zip_tail.h"
#include "io/run_error.h"

using io::ByteFile;
using io::Files;
using io::RunError;

namespace stamping {

int64_t TailFingerprint::transfer_padding(const ByteFile& file) {
  // Only a file that ends in a padding byte is looked at further: a stamped archive ends with
  // its comment.
  int64_t size = file.size();
  if (size < 1) return 0;
  uint8_t last = file.read_at(size);
  if (last != 0 && last != static_cast<uint8_t>(host::kCtrlZ)) return 0;
  auto length = static_cast<std::size_t>(
      std::min<int64_t>(size, static_cast<int64_t>(host::kEndRecordSearch)));
  std::string tail = file.read_at(size - static_cast<int64_t>(length) + 1, length);
  return static_cast<int64_t>(host::transfer_padding(tail));
}

namespace {

// The file's size without the transfer padding that follows its archive's comment.
int64_t archive_size(const ByteFile& file) {
  int64_t size = file.size();
  if (size < TailFingerprint::kSmallestFile) return size;
  int64_t archive = size - TailFingerprint::transfer_padding(file);
  // Too short for a window of its own: the file's window, as for any other file.
  return archive < TailFingerprint::kSmallestFile ? size : archive;
}

}  // namespace

std::optional<TailFingerprint::Window> TailFingerprint::read_window(const ByteFile& file) {
  int64_t size = archive_size(file);
  if (size < kSmallestFile) return std::nullopt;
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
