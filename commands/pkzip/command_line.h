#pragma once
// The words of a pkzip command line, parsed with no file touched.
#include <string>
#include <vector>

#include "pkzip/format/failure.h"

namespace pkzip {

struct CommandLine {
  bool keep_date = false;    // -k
  bool set_comment = false;  // -z: the comment comes from standard input
  bool remove = false;       // -d: `files` are the names of members to delete
  bool settle = false;       // -t: only settle and check the archive
  std::string archive;       // DOS name
  std::vector<std::string> files;
  // -o FILE (repeatable): a former publicity file, whose copies the add takes out
  std::vector<std::string> old_publicity;
};

// `pkzip [-k] ARCHIVE FILE...`, `pkzip [-k] ARCHIVE -z`, `pkzip -d [-k] ARCHIVE NAME...` and
// `pkzip -t ARCHIVE`: options are separate words, in any place and either case; the first other
// word is the archive, the rest are files (or member names). Adding and -z may be given at once
// (the files are added, then the comment set); -d and -t go alone. `-o FILE` names a former
// publicity file (the word after it); it goes with an add only.
Expected<CommandLine> parse_command_line(const std::vector<std::string>& words);

// The usage text, CR LF ended.
extern const char* const kUsage;

}  // namespace pkzip
