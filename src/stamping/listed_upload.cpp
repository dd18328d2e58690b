#include "stamping/listed_upload.h"

#include <string>

#include "io/run_error.h"

using io::ByteFile;
using io::Files;
using io::RunError;

namespace stamping {

std::optional<ListedUpload::Opened> ListedUpload::open(Files& files, std::string_view path) {
  std::optional<host::DosEntry> entry = files.locate(path);
  if (!entry) return std::nullopt;
  return open(files, *entry);
}

std::optional<ListedUpload::Opened> ListedUpload::open(Files& files, const host::DosEntry& entry) {
  if (!host::is_plain_file(entry)) return std::nullopt;
  ByteFile archive;
  try {
    archive = files.open_existing(entry);
    std::optional<TailFingerprint::Window> tail = TailFingerprint::read_window(archive);
    return Opened{archive, std::move(tail), entry.read_only};
  } catch (const RunError&) {
    archive.close();  // gone or replaced since the look, or unreadable
    return std::nullopt;
  }
}

}  // namespace stamping
