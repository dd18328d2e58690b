#pragma once
// The archives of the upload folder: made writable and listed into "dir.$$$" by the command
// interpreter (stamping/command_lines.h), then read back one name at a time.
#include <string_view>

#include "io/files.h"
#include "platform/command_shell.h"
#include "stamping/upload_folder.h"

namespace stamping {

class ArchiveList {
 public:
  // Raises 64 for a folder that breaks the file-name rules or is no plain word of a command
  // line (is_command_word); nothing has run then. Removes a list left by an earlier run, so
  // that a folder without archives can never be read through it.
  static void prepare(io::Files& files, const UploadFolder& folder);
  // The unprotect line: its failures are the files' own (a link, say) and go unnoticed.
  static void unprotect(platform::CommandRunner& commands, const UploadFolder& folder,
                        std::string_view pattern);
  // The listing line. One that fails deletes what it wrote and raises 61 when the interpreter
  // says the disk is full, else 75.
  static void list(platform::CommandRunner& commands, io::Files& files,
                   const UploadFolder& folder, std::string_view pattern);

  static io::TextFile open(io::Files& files);  // 53 when no archive was listed
  static void remove(io::Files& files);    // closes all files first
};

}  // namespace stamping
