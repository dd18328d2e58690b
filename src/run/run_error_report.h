#pragma once
// The report that ends a run stopped by a run error.
#include <string>

#include "host/console/keyboard.h"
#include "io/run_error.h"
#include "run/batch_run.h"
#include "run/console_screen.h"

namespace host { class DosFileSystem; }

namespace run {

// "<text> dans module TULVEXA  \x85 l'adresse 000C:0003": the error's text, the module name
// padded to 8 and the place of the failing step.
std::string run_error_line(const io::RunError& error, RunPlace place);

// Prints the report between two line ends; unless `wait_for_key` is false (standard input or
// output redirected), then asks for a key before returning to the system.
void report_run_error(ConsoleScreen& screen, host::Keyboard& keyboard, const io::RunError& error,
                      RunPlace place, bool wait_for_key);


// What the run was doing at a step, in English ("listing the archives").
std::string_view step_in_english(RunPlace place);

// One English line for standard error and the sysop log (UTF-8, no line end): "run error 53,
// file not found, while opening the list of archives (step 000C:0000), dir.$$$: ..." with the
// path in hand and, where a board usually has one, the cause. `dos` looks at the upload
// folder to tell why no archive was listed.
std::string run_error_in_english(const io::RunError& error, RunPlace place, const BatchRun& run,
                                 host::DosFileSystem& dos);

}  // namespace run
