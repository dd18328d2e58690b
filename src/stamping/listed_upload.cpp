/*
 * Looks up a listed name, opens it only if it is a plain file and reads its tail window; a name
 * that fails on the way gives nullopt instead of an exception.
 */
#include "stamping/listed_upload.h"

#include <string>

#include "io/run_error.h"

using io::ByteFile;
using io::Files;
using io::RunError;
using run::ConsoleScreen;
using run::ScreenPosition;

namespace stamping {

std::optional<ListedUpload::Opened> ListedUpload::open(Files& files, std::string_view path) {
  std::optional<host::DosEntry> entry = files.locate(path);
  if (!entry || !host::is_plain_file(*entry)) return std::nullopt;
  // Declared outside the try so that the handler can close it when reading the tail throws. On
  // success it is handed over still open.
  ByteFile archive;
  try {
    archive = files.open_existing(*entry);
    std::optional<TailFingerprint::Window> tail = TailFingerprint::read_window(archive);
    return Opened{archive, std::move(tail)};
  } catch (const RunError&) {
    archive.close();  // gone or replaced since the look, or unreadable
    return std::nullopt;
  }
}

void ListedUpload::refuse(ConsoleScreen& screen, ScreenPosition status_row, std::string_view name) {
  screen.write_status(status_row, "* ADD internal publicity to " + std::string(name) + "...",
                      false);
  screen.print_line(" Failed!");
}

}  // namespace stamping
