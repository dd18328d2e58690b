#include "command/internal_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/dos_messages.h"
#include "host/system/code_page.h"
#include "host/system/unique_fd.h"
#include "host/system/write_all.h"

namespace command {
namespace {

using namespace common;  // DOS's messages

bool is_switch(const std::string& word) { return !word.empty() && word[0] == '/'; }

bool is_pattern(std::string_view name) { return name.find_first_of("*?") != name.npos; }

bool ends_in_separator(std::string_view name) {
  return !name.empty() && (name.back() == '\\' || name.back() == '/' || name.back() == ':');
}

std::string in_folder(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!ends_in_separator(joined)) joined += '\\';
  joined += name;
  return joined;
}

// The exit status of a file operation's failure: its DOS error number.
int status_of(host::DosError error) { return static_cast<int>(error); }

// Switches and names apart; false (with DOS's message) for a switch not in `known`.
bool sort_words(const Words& arguments, std::initializer_list<std::string_view> known,
                Words& switches, Words& names, Said& said) {
  for (const std::string& word : arguments) {
    if (!is_switch(word)) {
      names.push_back(word);
      continue;
    }
    std::string upper = host::upper_case(word);
    bool found = false;
    for (std::string_view k : known) found = found || upper == k;
    if (!found) {
      say_line(said.err, kInvalidSwitch, upper);
      return false;
    }
    switches.push_back(upper);
  }
  return true;
}

bool has(const Words& switches, std::string_view wanted) {
  for (const std::string& s : switches) {
    if (s == wanted) return true;
  }
  return false;
}

// The answer to "Overwrite ...?": one line read from the command's input.
bool answer_is_yes(int input_fd) {
  char c = 0;
  char first = 0;
  while (true) {
    ssize_t got = ::read(input_fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n' || c == '\r') break;
    if (first == 0 && c != ' ') first = host::upper_case(c);
  }
  return first == 'Y' || first == 'A';
}

// A copy that did not happen: what went wrong, then the count, both as failures.
int failed(Said& said, std::string_view message, int status) {
  say_line(said.err, message);
  say_line(said.err, kNoFileCopied);
  return status;
}

int failed(Said& said, host::DosError error) {
  return failed(said, message_for(error), status_of(error));
}

// Copies every byte of `from` to `to`; the DOS error of the first refusal.
host::DosError copy_bytes(int from, int to) {
  char buffer[64 * 1024];
  while (true) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return host::dos_error_from_errno(errno);
    if (got == 0) return host::DosError::None;
    if (!host::write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)))) {
      return host::dos_error_from_errno(errno);
    }
  }
}

}  // namespace

bool exist_test_holds(host::DosFileSystem& dos, const ExistTest& test) {
  bool found = false;
  host::Result<std::vector<host::DosEntry>> matches = dos.match(test.pattern);
  if (matches && !matches->empty()) {
    found = true;
  } else if (!is_pattern(test.pattern)) {
    host::Result<host::DosEntry> entry = dos.locate(test.pattern);
    found = entry && entry->exists;
  }
  return found != test.negated;
}

int dir(host::DosFileSystem& dos, const Words& arguments, Said& said) {
  Words switches, names;
  if (!sort_words(arguments, {"/B"}, switches, names, said)) return 1;
  if (names.size() > 1) {
    say_line(said.err, kTooManyParameters, names[1]);
    return 1;
  }
  std::string pattern = names.empty() ? "*.*" : names.front();
  if (ends_in_separator(pattern)) {
    pattern += "*.*";
  } else if (!is_pattern(pattern)) {
    host::Result<host::DosEntry> entry = dos.locate(pattern);
    // A link is listed as itself: a folder behind it holds nothing of this folder's.
    if (entry && entry->exists && entry->is_directory && !entry->is_link) {
      pattern = in_folder(pattern, "*.*");
    }
  }

  host::Result<std::vector<host::DosEntry>> matches = dos.match(pattern);
  if (!matches) {
    say_line(said.err, message_for(matches.error()));
    return status_of(matches.error());
  }
  if (matches->empty()) {
    say_line(said.err, kFileNotFound);
    return status_of(host::DosError::FileNotFound);
  }
  for (const host::DosEntry& entry : *matches) say_line(said.out, entry.dos_name);
  return 0;
}

int copy(host::DosFileSystem& dos, const Words& arguments, int input_fd, int prompt_fd,
         Said& said) {
  Words switches, names;
  if (!sort_words(arguments, {"/Y", "/-Y", "/B"}, switches, names, said)) return 1;
  if (names.empty()) {
    say_line(said.err, kRequiredParameterMissing);
    return 1;
  }
  if (names.size() > 2) {
    say_line(said.err, kTooManyParameters, names[2]);
    return 1;
  }
  bool overwrite = has(switches, "/Y");

  host::Result<host::DosEntry> source = dos.locate(names[0]);
  if (!source) return failed(said, source.error());
  if (!source->exists || source->is_directory) return failed(said, host::DosError::FileNotFound);

  std::string target_name = names.size() == 2 ? names[1] : source->dos_name;
  host::Result<host::DosEntry> target = dos.locate(target_name);
  if (target && target->exists && target->is_directory && !target->is_link) {
    target_name = in_folder(target_name, source->dos_name);
    target = dos.locate(target_name);
  }
  if (!target) return failed(said, target.error());
  // The copy writes its own file only: never through a link, never into a file that has a
  // name elsewhere.
  if (target->is_directory || target->is_link || target->hard_links > 1) {
    return failed(said, host::DosError::PathFileAccessError);
  }

  bool same_path = !source->is_device && source->host_path == target->host_path;
  if (same_path) return failed(said, kCopiedOntoItself, 1);
  if (target->exists && !target->is_device && !overwrite) {
    // Shown before the answer is waited for, so that whoever answers has seen the question.
    host::write_all(prompt_fd, "Overwrite " + host::upper_case(target_name) + " (Yes/No/All)?");
    bool yes = answer_is_yes(input_fd);
    said.out += kLineEnd;
    if (!yes) {
      say_line(said.out, kNoFileCopied);
      return 0;
    }
  }

  host::Result<int> from_fd = dos.open(*source, host::OpenFlags{host::Access::Read});
  if (!from_fd) return failed(said, from_fd.error());
  host::UniqueFd from(*from_fd);
  // Opened without emptying it, so that a second name for the source is seen before any byte
  // of it is lost.
  host::Result<int> to_fd =
      dos.open(*target, host::OpenFlags{.access = host::Access::Write, .create = true});
  if (!to_fd) return failed(said, to_fd.error());
  host::UniqueFd to(*to_fd);

  struct stat from_stat {}, to_stat {};
  if (::fstat(from.get(), &from_stat) != 0 || ::fstat(to.get(), &to_stat) != 0) {
    return failed(said, host::dos_error_from_errno(errno));
  }
  bool regular_target = S_ISREG(to_stat.st_mode);
  if (regular_target && from_stat.st_dev == to_stat.st_dev && from_stat.st_ino == to_stat.st_ino) {
    return failed(said, kCopiedOntoItself, 1);
  }
  // Looked at again on the open file: a second name made since the look above.
  if (regular_target && to_stat.st_nlink > 1) {
    return failed(said, host::DosError::PathFileAccessError);
  }
  // Only a target with bytes in it is emptied: ext4 takes the emptying of a file for a rewrite
  // in place and starts writing it to disk when it is closed, new files included.
  if (regular_target && to_stat.st_size > 0 && ::ftruncate(to.get(), 0) != 0) {
    return failed(said, host::dos_error_from_errno(errno));
  }

  host::DosError error = copy_bytes(from.get(), to.get());
  if (error == host::DosError::None && regular_target && S_ISREG(from_stat.st_mode)) {
    // DOS's copy keeps the file's date and time.
    const struct timespec times[2] = {from_stat.st_atim, from_stat.st_mtim};
    ::futimens(to.get(), times);
  }
  if (error != host::DosError::None) {
    to = host::UniqueFd();
    if (regular_target) {
      host::Result<host::DosEntry> written = dos.locate(target_name);
      // The copy's own error is the one to report; a run removes a part left, as after any
      // failed copy.
      if (written) (void)dos.remove(*written);
    }
    return failed(said, error);
  }
  say_line(said.out, kOneFileCopied);
  return 0;
}

}  // namespace command
