#include "command/internal_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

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

// A copy that did not happen: what went wrong as a failure, then the count as the copy's
// output, which goes where the line sends it ("> nul": nowhere).
int failed(Said& said, std::string_view message, int status) {
  say_line(said.err, message);
  say_line(said.out, kNoFileCopied);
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

// What copy's words ask for: a source, perhaps a target, and whether to overwrite unasked.
struct CopyWords {
  std::string source;
  std::optional<std::string> target;
  bool overwrite = false;
};

// Nothing, said, when the words are wrong: a switch copy does not know, no name or too many.
std::optional<CopyWords> copy_words(const Words& arguments, Said& said) {
  Words switches, names;
  if (!sort_words(arguments, {"/Y", "/-Y", "/B"}, switches, names, said)) return std::nullopt;
  if (names.empty()) {
    say_line(said.err, kRequiredParameterMissing);
    return std::nullopt;
  }
  if (names.size() > 2) {
    say_line(said.err, kTooManyParameters, names[2]);
    return std::nullopt;
  }
  CopyWords words{names[0], std::nullopt, has(switches, "/Y")};
  if (names.size() == 2) words.target = names[1];
  return words;
}

// The files a copy reads and writes, as their names find them.
struct CopyEnds {
  host::DosEntry source;
  host::DosEntry target;
  std::string target_name;  // as the target is named: a folder's gets the source's name
};

// Finds both ends and refuses what the copy may not do before anything is opened: a source
// that is missing or a folder, a target that is a link, a folder or a file with another name,
// a copy onto itself. Returns the refusal's status, said; nothing when the copy may go on.
std::optional<int> find_copy_ends(host::DosFileSystem& dos, const CopyWords& words,
                                  CopyEnds& ends, Said& said) {
  host::Result<host::DosEntry> source = dos.locate(words.source);
  if (!source) return failed(said, source.error());
  if (!source->exists || source->is_directory) return failed(said, host::DosError::FileNotFound);

  std::string target_name = words.target.value_or(source->dos_name);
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
  if (!source->is_device && source->host_path == target->host_path) {
    return failed(said, kCopiedOntoItself, 1);
  }
  ends = CopyEnds{std::move(*source), std::move(*target), std::move(target_name)};
  return std::nullopt;
}

// Asks "Overwrite ...?" on `prompt_fd`, shown before the answer is waited for so that whoever
// answers has seen the question, and reads the answer from `input_fd`.
bool overwrite_agreed(std::string_view target_name, int input_fd, int prompt_fd, Said& said) {
  host::write_all(prompt_fd, "Overwrite " + host::upper_case(target_name) + " (Yes/No/All)?");
  bool yes = answer_is_yes(input_fd);
  said.out += kLineEnd;
  return yes;
}

// Both ends opened, and what they are.
struct OpenEnds {
  host::UniqueFd from, to;
  struct stat from_stat {}, to_stat {};
  bool regular_target() const { return S_ISREG(to_stat.st_mode); }
};

// Opens both ends and looks at the open files again: the target may have become the source or
// taken a second name since they were found. An existing target is emptied only then. Returns
// the refusal's status, said; nothing when the bytes may be copied.
std::optional<int> open_copy_ends(host::DosFileSystem& dos, const CopyEnds& ends,
                                  OpenEnds& open, Said& said) {
  host::Result<int> from_fd = dos.open(ends.source, host::OpenFlags{host::Access::Read});
  if (!from_fd) return failed(said, from_fd.error());
  open.from = host::UniqueFd(*from_fd);
  // Opened without emptying it, so that a second name for the source is seen before any byte
  // of it is lost.
  host::Result<int> to_fd =
      dos.open(ends.target, host::OpenFlags{.access = host::Access::Write, .create = true});
  if (!to_fd) return failed(said, to_fd.error());
  open.to = host::UniqueFd(*to_fd);

  if (::fstat(open.from.get(), &open.from_stat) != 0 ||
      ::fstat(open.to.get(), &open.to_stat) != 0) {
    return failed(said, host::dos_error_from_errno(errno));
  }
  if (open.regular_target() && open.from_stat.st_dev == open.to_stat.st_dev &&
      open.from_stat.st_ino == open.to_stat.st_ino) {
    return failed(said, kCopiedOntoItself, 1);
  }
  if (open.regular_target() && open.to_stat.st_nlink > 1) {
    return failed(said, host::DosError::PathFileAccessError);
  }
  // Only a target with bytes in it is emptied: ext4 takes the emptying of a file for a rewrite
  // in place and starts writing it to disk when it is closed, new files included.
  if (open.regular_target() && open.to_stat.st_size > 0 && ::ftruncate(open.to.get(), 0) != 0) {
    return failed(said, host::dos_error_from_errno(errno));
  }
  return std::nullopt;
}

// Copies the bytes and gives the target the source's date, as DOS's copy does. A copy that
// fails part way is removed, and its error is the one said: a run removes a part left, as
// after any failed copy.
std::optional<int> copy_contents(host::DosFileSystem& dos, const CopyEnds& ends, OpenEnds& open,
                                 Said& said) {
  host::DosError error = copy_bytes(open.from.get(), open.to.get());
  if (error == host::DosError::None) {
    if (open.regular_target() && S_ISREG(open.from_stat.st_mode)) {
      const struct timespec times[2] = {open.from_stat.st_atim, open.from_stat.st_mtim};
      ::futimens(open.to.get(), times);
    }
    return std::nullopt;
  }
  open.to = host::UniqueFd();
  if (open.regular_target()) {
    host::Result<host::DosEntry> written = dos.locate(ends.target_name);
    if (written) (void)dos.remove(*written);
  }
  return failed(said, error);
}

}  // namespace

bool exist_test_holds(host::DosFileSystem& dos, const ExistTest& test) {
  bool found = false;
  host::Result<std::vector<std::string>> matches = dos.match_names(test.pattern);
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

  // Names are all it shows: no entry is looked at.
  host::Result<std::vector<std::string>> matches = dos.match_names(pattern);
  if (!matches) {
    say_line(said.err, message_for(matches.error()));
    return status_of(matches.error());
  }
  if (matches->empty()) {
    say_line(said.err, kFileNotFound);
    return status_of(host::DosError::FileNotFound);
  }
  for (const std::string& name : *matches) say_line(said.out, name);
  return 0;
}

int copy(host::DosFileSystem& dos, const Words& arguments, int input_fd, int prompt_fd,
         Said& said) {
  std::optional<CopyWords> words = copy_words(arguments, said);
  if (!words) return 1;
  CopyEnds ends;
  if (std::optional<int> refused = find_copy_ends(dos, *words, ends, said)) return *refused;
  if (ends.target.exists && !ends.target.is_device && !words->overwrite &&
      !overwrite_agreed(ends.target_name, input_fd, prompt_fd, said)) {
    say_line(said.out, kNoFileCopied);
    return 0;
  }
  OpenEnds open;
  if (std::optional<int> refused = open_copy_ends(dos, ends, open, said)) return *refused;
  if (std::optional<int> refused = copy_contents(dos, ends, open, said)) return *refused;
  say_line(said.out, kOneFileCopied);
  return 0;
}

}  // namespace command
