#pragma once
// Finding and starting a program that is not one of the interpreter's own commands.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_file_system.h"

namespace command {

// Where programs are looked for: the interpreter's own folder (attrib and pkzip sit there),
// then each folder of PATH. Empty PATH entries are skipped: the current directory is the
// board's folder, not a place for programs.
struct ProgramSearch {
  std::filesystem::path own_folder;
  std::string path_variable;
};

// The program that a command word names: an executable file named as typed, or in lower case
// (DOS words are case-blind), in the folders of `search`. A word holding "\", "/" or ":" is a
// DOS name of the program itself and is only found through the host layer's names.
std::optional<std::filesystem::path> find_program(host::DosFileSystem& dos,
                                                  const ProgramSearch& search,
                                                  std::string_view word);

// Starts `program` with the argument vector `argv` (argv[0] first) and the inherited
// environment, no shell between, with `input_fd` and `output_fd` (when not -1) as its standard
// input and output, and waits for it. Its exit status, 128 + the signal number when a signal
// ended it, or nothing when it could not be started. While it runs, Ctrl-C and Ctrl-\ go to
// it alone.
std::optional<int> run_program(const std::filesystem::path& program,
                               const std::vector<std::string>& argv, int input_fd,
                               int output_fd);

// The folder of this process's executable.
std::filesystem::path own_folder();

}  // namespace command
