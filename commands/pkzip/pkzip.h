#pragma once
// pkzip as a command: DOS names in, messages out.
#include <string>
#include <vector>

#include "host/dos/dos_file_system.h"
#include "pkzip/updating/file_writer.h"

namespace pkzip {

// One run of `pkzip [-k] ARCHIVE FILE...` or `pkzip [-k] ARCHIVE -z`, the words after the
// program's name. ARCHIVE and FILE are DOS names; a member is named by its file's DOS name.
// -z takes the comment from `input_fd`. Messages, CR LF ended: what was done and what was
// recovered go to `out` (standard output), failures to `err` (standard error). Returns the exit
// status: 0 when everything was done, else the FailureKind's number (1 usage, 2 refused,
// 3 cannot open or read, 4 write failed and rolled back, 5 rollback failed too, 6 the
// archive is still being written).
int run(host::DosFileSystem& dos, const std::vector<std::string>& words, int input_fd,
        FileWriter& writer, std::string& out, std::string& err);

}  // namespace pkzip
