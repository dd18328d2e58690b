/*
 * Parses a command line in two steps: one loop sorts the words into switches, archive and files,
 * then a chain of checks turns down combinations that do not go together. The checks run after the
 * loop because options may stand anywhere, so no word can be judged before the last is read.
 */
#include "pkzip/command_line.h"

#include "host/system/ascii.h"

namespace pkzip {

const char* const kUsage =
    "Usage: pkzip [-k] ARCHIVE FILE...    add files (an existing member is replaced)\r\n"
    "       pkzip [-k] ARCHIVE -z         set the comment from standard input\r\n"
    "       pkzip -d [-k] ARCHIVE NAME... delete members\r\n"
    "       pkzip -t ARCHIVE              settle and check the archive\r\n"
    "       -o OLDFILE (with an add)      also takes out the copies of OLDFILE, a former\r\n"
    "                                     publicity file\r\n"
    "       -k keeps the archive's date\r\n";

Expected<CommandLine> parse_command_line(const std::vector<std::string>& words) {
  CommandLine line;
  bool old_file_next = false;
  for (const std::string& word : words) {
    // Skipped before the -o test, so an empty word does not use up a waiting -o.
    if (word.empty()) continue;
    // The word after -o is taken whatever it looks like: `-o -k` names a file "-k" and leaves
    // keep_date unset.
    if (old_file_next) {
      old_file_next = false;
      line.old_publicity.push_back(word);
      continue;
    }
    // Options are not combined: `-kz` has three characters, so it falls through to the unknown
    // option failure, as a lone `-` does.
    if (word.size() == 2 && word[0] == '-') {
      char option = host::ascii_lower(word[1]);
      if (option == 'k') {
        line.keep_date = true;
        continue;
      }
      if (option == 'z') {
        line.set_comment = true;
        continue;
      }
      if (option == 'd') {
        line.remove = true;
        continue;
      }
      if (option == 't') {
        line.settle = true;
        continue;
      }
      if (option == 'o') {
        old_file_next = true;
        continue;
      }
    }
    if (word[0] == '-') {
      return Failure{FailureKind::Usage, "unknown option " + word};
    }
    if (line.archive.empty()) {
      line.archive = word;
    } else {
      line.files.push_back(word);
    }
  }
  if (old_file_next) return Failure{FailureKind::Usage, "-o needs the name of a file"};
  if (line.archive.empty()) return Failure{FailureKind::Usage, "no archive named"};
  // Must come before the -t and -d branches, which return without looking at old_publicity. With
  // -z alone, files is empty, so -o fails here too.
  if (!line.old_publicity.empty() && (line.settle || line.remove || line.files.empty())) {
    return Failure{FailureKind::Usage, "-o goes with files to add, and without -d or -t"};
  }
  if (line.settle) {
    if (line.remove || line.set_comment || line.keep_date || !line.files.empty()) {
      return Failure{FailureKind::Usage, "-t takes only the archive"};
    }
    return line;
  }
  if (line.remove) {
    if (line.set_comment) return Failure{FailureKind::Usage, "-d and -z do not go together"};
    if (line.files.empty()) {
      return Failure{FailureKind::Usage, "nothing to do: name members to delete"};
    }
    return line;
  }
  // Only adding and -z get this far; `-k ARCHIVE` by itself ends here as nothing to do.
  if (line.files.empty() && !line.set_comment) {
    return Failure{FailureKind::Usage, "nothing to do: name files to add, or -z"};
  }
  return line;
}

}  // namespace pkzip
