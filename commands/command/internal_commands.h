#pragma once
// The interpreter's own commands. Each takes the words after its name and returns its exit
// status (0 done, 1 failed); what DOS would print goes to `out`, CR LF ended.
#include <string>
#include <vector>

#include "command/command_line.h"
#include "host/dos_file_system.h"

namespace command {

using Words = std::vector<std::string>;

// `if [not] exist PATTERN`: true when the pattern matches anything, folders included, or the
// name names something that exists (a device such as NUL). A missing folder or drive or a bad
// name is nothing there.
bool exist_test_holds(host::DosFileSystem& dos, const ExistTest& test);

// `dir [PATTERN] [/B]`: the bare DOS names that match, one a line, in the folder's order,
// folders included. A folder's name, or a name ending in "\", lists what the folder holds; no
// pattern is "*.*". The bare list is the one format: /B only says so.
int dir(host::DosFileSystem& dos, const Words& arguments, std::string& out);

// `copy [/Y] SOURCE [TARGET]`: a byte copy of one file that keeps its date. TARGET may be a
// folder; none means the source's name in the current directory. Without /Y an existing
// target is overwritten only when the answer read from `input_fd` begins with Y or A.
// A copy that fails part way is removed.
int copy(host::DosFileSystem& dos, const Words& arguments, int input_fd, std::string& out);

}  // namespace command
