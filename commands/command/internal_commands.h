#pragma once
// The interpreter's own commands. Each takes the words after its name and returns its exit
// status: 0 done; the DOS error number when a file operation failed (53 nothing found, 61
// disk full, 75 access refused, 76 no such folder, ...); 1 for a wrong word (switch, count)
// or a copy onto itself. What DOS would print goes to `said`, CR LF ended.
#include <string>
#include <vector>

#include "command/command_line.h"
#include "common/said.h"
#include "host/dos/dos_file_system.h"

namespace command {

using common::Said;
using Words = std::vector<std::string>;

// `if [not] exist PATTERN`: true when the pattern matches anything, folders included, or the
// name names something that exists (a device such as NUL). A missing folder or drive or a bad
// name is nothing there.
bool exist_test_holds(host::DosFileSystem& dos, const ExistTest& test);

// `dir [PATTERN] [/B]`: the bare DOS names that match, one a line, in the folder's order,
// folders included, whatever kind of entry each is (no entry is opened). A folder's name, or a
// name ending in "\", lists what the folder holds; a symbolic link's name lists the link
// itself, never what a folder behind it holds. No pattern is "*.*". The bare list is the one
// format: /B only says so.
int dir(host::DosFileSystem& dos, const Words& arguments, Said& said);

// `copy [/Y] SOURCE [TARGET]`: a byte copy of one file that keeps its date. TARGET may be a
// folder; none means the source's name in the current directory. Without /Y an existing
// target is overwritten only when the answer read from `input_fd` begins with Y or A; the
// question goes to `prompt_fd` before the answer is read, its line end to `said.out`.
// A copy that fails part way is removed. A target that is a symbolic link (to a file, to a
// folder, or dangling) or a file with another name is refused, 75 "Access denied", untouched:
// the copy never writes anywhere but its own file. The source may be a link.
int copy(host::DosFileSystem& dos, const Words& arguments, int input_fd, int prompt_fd,
         Said& said);

}  // namespace command
