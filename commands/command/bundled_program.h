#pragma once
// The programs installed beside the interpreter, attrib and pkzip, run in the interpreter's own
// process instead of being started: the same code with the same words, streams and exit
// status, less the cost of starting a program (a run starts pkzip several times per archive).
#include <filesystem>
#include <string>
#include <vector>

#include "host/dos/dos_file_system.h"

namespace command {

enum class Bundled { None, Attrib, Pkzip };

// Which bundled program `program` is: the one whose file in `own_folder` is the same file
// (device and inode). Any other program, of whatever name, is none.
Bundled bundled_program(const std::filesystem::path& own_folder,
                        const std::filesystem::path& program);

// Runs a bundled program as its main would run it, over the interpreter's DOS names: input from
// `input_fd`, what it says to `output_fd`, its failures to `error_fd`. Returns its exit status.
int run_bundled(Bundled program, host::DosFileSystem& dos,
                const std::vector<std::string>& arguments, int input_fd, int output_fd,
                int error_fd);

}  // namespace command
