/*
 * Sorts the words into switches, the archive and the files, then checks that the combination makes
 * sense. The checks wait until the loop is done because options may come after the names, and they
 * go from the narrowest mode to the widest: -t, then -d, then adding with or without -z.
 */
#include "pkzip/command_line.h"

#include "host/system/ascii.h"

namespace pkzip {

const char* const kUsage =
    "Usage: pkzip [-k] ARCHIVE FILE...    add files (an existing member is replaced)\r\n"
    "       pkzip [-k] ARCHIVE -z         set the comment from standard input\r\n"
    "       pkzip -d [-k] ARCHIVE NAME... delete members\r\n"
    "       pkzip -t ARCHIVE              settle and check the archive\r\n"
    "       -k keeps the archive's date\r\n";

Expected<CommandLine> parse_command_line(const std::vector<std::string>& words) {
  CommandLine line;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    // Just a dash and one letter can be an option, so `-kz`, a lone `-` and longer names that
    // begin with a dash end in the usage failure below.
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
  if (line.archive.empty()) return Failure{FailureKind::Usage, "no archive named"};
  if (line.settle) {
    if (line.remove || line.set_comment || line.keep_date || !line.files.empty()) {
      return Failure{FailureKind::Usage, "-t takes only the archive"};
    }
    return line;
  }
  // -k may accompany -d, unlike -t, so keep_date is not tested here.
  if (line.remove) {
    if (line.set_comment) return Failure{FailureKind::Usage, "-d and -z do not go together"};
    if (line.files.empty()) {
      return Failure{FailureKind::Usage, "nothing to do: name members to delete"};
    }
    return line;
  }
  if (line.files.empty() && !line.set_comment) {
    return Failure{FailureKind::Usage, "nothing to do: name files to add, or -z"};
  }
  return line;
}

}  // namespace pkzip
