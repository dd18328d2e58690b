#pragma once
// attrib as a whole program: what its main does, for main and for the interpreter, which runs
// the attrib beside it in its own process.
#include <string>
#include <vector>

#include "host/dos/dos_file_system.h"

namespace attrib {

// Runs `attrib WORDS...` over the DOS names of the environment: what it says goes to
// `output_fd` and, for failures, to `error_fd`. Returns the exit status (run's, or 1 with
// "General failure" when it could not run).
int run_program(const std::vector<std::string>& words, int output_fd, int error_fd);
// The same over the DOS names of `dos` (the interpreter's).
int run_program(host::DosFileSystem& dos, const std::vector<std::string>& words, int output_fd,
                int error_fd);

}  // namespace attrib
