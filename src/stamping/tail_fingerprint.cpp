#include "stamping/tail_fingerprint.h"

#include <algorithm>

#include "host/system/zip_tail.h"
#include "io/run_error.h"

using io::ByteFile;
using io::Files;
using io::RunError;

namespace stamping {

namespace {

bool is_padding_byte(uint8_t byte) { return byte == 0 || byte == static_cast<uint8_t>(host::kCtrlZ); }

// The transfer padding of a file of `size` bytes whose last byte is `last`.
int64_t padding_of(const ByteFile& file, int64_t size, uint8_t last) {
  // Only a file that ends in a padding byte is looked at further: a stamped archive ends with
  // its comment.
  if (size < 1 || !is_padding_byte(last)) return 0;
  auto length = static_cast<std::size_t>(
      std::min<int64_t>(size, static_cast<int64_t>(host::kEndRecordSearch)));
  std::string tail = file.read_at(size - static_cast<int64_t>(length) + 1, length);
  return static_cast<int64_t>(host::transfer_padding(tail));
}

}  // namespace

int64_t TailFingerprint::transfer_padding(const ByteFile& file) {
  int64_t size = file.size();
  if (size < 1) return 0;
  return padding_of(file, size, file.read_at(size));
}

std::optional<TailFingerprint::Window> TailFingerprint::read_window(const ByteFile& file) {
  int64_t size = file.size();
  if (size < kSmallestFile) return std::nullopt;
  // The file's last 79 bytes in one read: they hold the window of a file that ends with its
  // comment, which every stamped archive does.
  std::string last = file.read_at(size - kSmallestFile + 1, static_cast<std::size_t>(kSmallestFile));
  int64_t archive = size - padding_of(file, size, static_cast<uint8_t>(last.back()));
  // An archive too short for a window of its own has the file's window, as any other file.
  if (archive == size || archive < kSmallestFile) return last.substr(0, kWindowSize);
  return file.read_at(archive - 78, kWindowSize);
}

TailFingerprint::Window TailFingerprint::read_reference(Files& files, std::string_view path) {
  ByteFile file = files.open_existing(path);
  std::optional<Window> window = read_window(file);
  file.close();
  if (!window) throw RunError(host::DosError::BadRecordNumber);
  return *window;
}

}  // namespace stamping
