#pragma once
// attrib: sets (+r) or clears (-r) the read-only attribute of the files that a pattern matches.
#include <string>
#include <vector>

#include "common/said.h"
#include "host/dos/dos_file_system.h"

namespace attrib {

// `attrib +r|-r [PATTERN]`, the words after the program's name; no pattern is "*.*".
// Folders that match are left alone. A symbolic link (to a file, to a folder, dangling) and a
// file with more than one name are refused, "Access denied - NAME", and nothing of them, their
// targets or their other names changes. Returns the exit status: 0 done, 1 when nothing
// matched or a file refused (the others are still done). DOS's messages, all of them failures, go to
// `said.err`, CR LF ended.
// Only the read-only attribute is kept by the host; +a, +s, +h and their "-" are refused.
int run(host::DosFileSystem& dos, const std::vector<std::string>& arguments, common::Said& said);

}  // namespace attrib
