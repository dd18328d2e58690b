#pragma once
// A name of the list as the run finds it when its turn comes: uploads go on arriving, leaving
// and being replaced while a run goes on.
#include <optional>
#include <string_view>

#include "io/files.h"
#include "stamping/tail_fingerprint.h"

namespace stamping {

class ListedUpload {
 public:
  struct Opened {
    io::ByteFile archive;
    std::optional<TailFingerprint::Window> tail;  // nothing for a file under 79 bytes
    bool read_only = false;
  };

  // The upload opened, with its tail window, when `path` names a plain file of its folder
  // (host::is_plain_file). Anything else (gone by now, a folder, a FIFO, a socket, a device, a
  // symbolic link, a file with a second name elsewhere) is never opened, as a FIFO would hang
  // the open and a link would have the commands change a file outside the folder; nor is a
  // file that cannot be read.
  static std::optional<Opened> open(io::Files& files, std::string_view path);
  // The same with `looked`, what a look at `path` found a moment ago: a plain file then, opened
  // without a second look when the open finds that very file (its identity) with no other
  // name; anything else has `path` looked at again.
  static std::optional<Opened> open(io::Files& files, std::string_view path,
                                    const host::DosEntry& looked);

 private:
  // `must_be`: the file that the open must find, with no other name, else nothing is read and
  // nothing returned.
  static std::optional<Opened> open_entry(io::Files& files, const host::DosEntry& entry,
                                          const host::FileIdentity* must_be = nullptr);
};

}  // namespace stamping
