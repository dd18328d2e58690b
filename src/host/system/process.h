#pragma once
// Starting another program and waiting for it, the way DOS ran a child program.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/result.h"

namespace host {

// Starts `program` with `arguments` (what follows argv[0]) and the given environment entries,
// and waits for it. In a process that handles SIGTERM, SIGHUP or SIGINT itself (a run, which
// stops between archives), the program starts with those three ignored, and so does what it
// starts in turn: a signal to the whole group or session never ends a command half done.
// Otherwise this process ignores SIGINT and SIGQUIT while the program runs, as system() does,
// and the program gets them as this process had them before (ignored stays ignored). The result is the child's exit status (128 + the signal
// number when a signal ended it). Errors: 7 when memory is short, 5 when it cannot start.
// `input_fd` and `output_fd`, when not -1, become the program's standard input and output.
Result<int> run_program(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, int input_fd = -1,
                        int output_fd = -1);

// As run_program, with the program's standard error a pipe: what it writes there is handed to
// `error_text` piece by piece while it runs, so a full pipe never stalls it. Reading stops when
// the program has ended and the pipe holds no more (a child it left running keeps no hold).
Result<int> run_program_reading_errors(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       const std::function<void(std::string_view)>& error_text);

// Becomes `program` in place of this process, with its signal dispositions (ignored ones stay
// ignored): for a caller whose last act would be to wait for it. Returns only when the program cannot be started,
// with this process's standard input and output as they were: 7 when memory is short, 5 else.
DosError replace_with_program(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment, int input_fd = -1,
                              int output_fd = -1);

// The environment of this process, entry by entry ("NAME=value").
std::vector<std::string> environment_entries();

// The folder that holds this process's executable, as the link `self` tells. 76 when it cannot
// be read (no /proc): never a guess such as the working folder, where a board's uploads may lie.
Result<std::filesystem::path> executable_folder(
    const std::filesystem::path& self = "/proc/self/exe");

}  // namespace host
