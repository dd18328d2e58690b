#pragma once
// pkzip as a whole program: what its main does, for main and for the interpreter, which runs
// the pkzip beside it in its own process.
#include <string>
#include <vector>

#include "host/dos/dos_file_system.h"

namespace pkzip {

// Runs `pkzip WORDS...` over the DOS names of the environment, -z reading `input_fd`: what was
// done goes to `output_fd`, why the rest was not to `error_fd`. Returns the exit status (run's,
// or 3 when it could not run).
int run_program(const std::vector<std::string>& words, int input_fd, int output_fd,
                int error_fd);
// The same over the DOS names of `dos` (the interpreter's, with the names a run pinned).
int run_program(host::DosFileSystem& dos, const std::vector<std::string>& words, int input_fd,
                int output_fd, int error_fd);

}  // namespace pkzip
