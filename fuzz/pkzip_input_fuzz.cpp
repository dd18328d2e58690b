// libFuzzer target: the input is what pkzip takes besides an archive.
//   - As standard input of `pkzip ARCHIVE -z`, the comment: its bytes up to the first Ctrl-Z (or
//     the end), byte for byte, at most 65,535 of them, and "cut" exactly when there were more.
//   - Split at NUL bytes, the words of a command line: accepted exactly when every word that
//     begins with "-" is -k, -z, -d, -t or -o (either case) in a combination that goes
//     together, some other word names the archive and there is something to do; the word after
//     -o, whatever it is, names a former publicity file, and -o goes with files to add alone;
//     the archive is the first of the other words and the files are the rest, in order, empty
//     words left out.
// A broken rule aborts with a message saying which, so libFuzzer keeps the input as a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_rules.h"
#include "host/system/unique_fd.h"
#include "pkzip/command_line.h"
#include "pkzip/comment_input.h"
#include "pkzip/updating/file_writer.h"

namespace {

using namespace pkzip;

constexpr size_t kMaxComment = 65535;

using fuzz_rules::broken;
using fuzz_rules::require;

void check_comment(std::string_view input) {
  host::UniqueFd fd(::memfd_create("comment", MFD_CLOEXEC));
  require(fd.valid(), "a memory file can be made");
  PosixFileWriter writer;
  require(writer.write_at(fd.get(), input, 0) == 0, "the memory file takes the input");
  require(::lseek(fd.get(), 0, SEEK_SET) == 0, "the memory file rewinds");

  auto comment = read_comment(fd.get());
  require(comment.ok(), "a comment on a readable input is read");
  std::string_view text = input.substr(0, input.find('\x1a'));
  require(comment->cut == (text.size() > kMaxComment), "a comment is cut exactly when it is too long");
  require(comment->text == text.substr(0, kMaxComment), "the comment is the input's bytes up to Ctrl-Z");
}

bool is_option(std::string_view word, char letter) {
  return word.size() == 2 && word[0] == '-' && (word[1] == letter || word[1] == letter - 'a' + 'A');
}

void check_command_line(std::string_view input) {
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    size_t stop = input.find('\0', start);
    words.emplace_back(input.substr(start, stop - start));
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }

  bool keep_date = false;
  bool set_comment = false;
  bool remove = false;
  bool settle = false;
  bool unknown_option = false;
  bool old_file_next = false;
  std::vector<std::string> names;
  std::vector<std::string> old_files;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    if (old_file_next) {
      old_file_next = false;
      old_files.push_back(word);
    } else if (is_option(word, 'o')) {
      old_file_next = true;
    } else if (is_option(word, 'k')) {
      keep_date = true;
    } else if (is_option(word, 'z')) {
      set_comment = true;
    } else if (is_option(word, 'd')) {
      remove = true;
    } else if (is_option(word, 't')) {
      settle = true;
    } else if (word[0] == '-') {
      unknown_option = true;
    } else {
      names.push_back(word);
    }
  }
  // -t takes the archive alone; -d takes members to delete and no -z.
  bool sound = !unknown_option && !old_file_next && !names.empty();
  if (!old_files.empty()) sound = sound && !settle && !remove && names.size() > 1;
  if (settle) {
    sound = sound && names.size() == 1 && !remove && !set_comment && !keep_date;
  } else if (remove) {
    sound = sound && names.size() > 1 && !set_comment;
  } else {
    sound = sound && (names.size() > 1 || set_comment);
  }

  auto line = parse_command_line(words);
  if (!line) {
    require(line.failure().kind == FailureKind::Usage, "a wrong command line is a usage failure");
    require(!sound, "a sound command line is accepted");
    return;
  }
  require(sound, "a command line with an unknown option, no archive, nothing to do or options that do not go "
          "together is refused");
  require(line->keep_date == keep_date, "-k (or -K) keeps the date, and only it does");
  require(line->set_comment == set_comment, "-z (or -Z) sets the comment, and only it does");
  require(line->remove == remove, "-d (or -D) deletes, and only it does");
  require(line->settle == settle, "-t (or -T) settles, and only it does");
  require(line->old_publicity == old_files, "the word after each -o names a former publicity file");
  require(line->archive == names.front(), "the first word that is no option names the archive");
  require(line->files == std::vector<std::string>(names.begin() + 1, names.end()),
          "the other words that are no options are the files, in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_comment(input);
  check_command_line(input);
  return 0;
}
