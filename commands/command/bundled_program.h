#pragma once
// The programs installed beside the interpreter, attrib and pkzip, run in the interpreter's own
// process instead of being started: the same code with the same words, streams and exit
// status, less the cost of starting a program (a run starts pkzip several times per archive).
#include <filesystem>
#include <string>
#include <vector>

namespace command {

enum class Bundled { None, Attrib, Pkzip };

// Which bundled program `program` is: the one whose file in `own_folder` is the same file
// (device and inode). Any other program, of whatever name, is none.
Bundled bundled_program(const std::filesystem::path& own_folder,
                        const std::filesystem::path& program);

// Runs a bundled program as its main would run it: input from `input_fd`, what it says to
// `output_fd`, its failures to standard error. Returns its exit status.
int run_bundled(Bundled program, const std::vector<std::string>& arguments, int input_fd,
                int output_fd);

}  // namespace command
