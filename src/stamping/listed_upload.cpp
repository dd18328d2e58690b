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
  return open_entry(files, *entry);
}

std::optional<ListedUpload::Opened> ListedUpload::open(Files& files, std::string_view path,
                                                       const host::DosEntry& looked) {
  if (looked.identity && host::is_plain_file(looked)) {
    if (std::optional<Opened> opened = open_entry(files, looked, &*looked.identity)) return opened;
  }
  // Gone, another file by now (a link, a re-upload) or unreadable: as any name is, looked at.
  return open(files, path);
}

std::optional<ListedUpload::Opened> ListedUpload::open_entry(Files& files,
                                                             const host::DosEntry& entry,
                                                             const host::FileIdentity* must_be) {
  if (!host::is_plain_file(entry)) return std::nullopt;
  ByteFile archive;
  try {
    // Read only: a file opened for writing would tell every watcher of the upload folder, when
    // closed, that the upload was written again, and a hook that stamps on that would run anew.
    archive = files.open_read_only(entry);
    if (must_be != nullptr && !archive.is_sole(*must_be)) {
      archive.close();  // not the file that was looked at: nothing of it is read
      return std::nullopt;
    }
    std::optional<TailFingerprint::Window> tail = TailFingerprint::read_window(archive);
    return Opened{archive, std::move(tail), entry.read_only};
  } catch (const RunError&) {
    archive.close();  // gone or replaced since the look, or unreadable
    return std::nullopt;
  }
}

}  // namespace stamping
