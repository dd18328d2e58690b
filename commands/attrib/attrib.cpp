#include "attrib/attrib.h"

#include <optional>

#include "common/dos_messages.h"
#include "host/system/code_page.h"

namespace attrib {
namespace {

using namespace common;  // the messages

// "+R" or "-R" as a setting; "+A", "-S" and the like as attributes that the host does not keep.
bool is_attribute_word(const std::string& upper) {
  return upper.size() == 2 && (upper[0] == '+' || upper[0] == '-') &&
         std::string_view("RASH").find(upper[1]) != std::string_view::npos;
}

// The folder part of a pattern as typed, to show a file's full name.
std::string folder_of(const std::string& pattern) {
  std::size_t end = pattern.find_last_of("\\/:");
  return end == std::string::npos ? std::string() : pattern.substr(0, end + 1);
}

}  // namespace

int run(host::DosFileSystem& dos, const std::vector<std::string>& arguments, Said& said) {
  std::optional<bool> read_only;
  std::vector<std::string> names;
  for (const std::string& word : arguments) {
    std::string upper = host::upper_case(word);
    if (is_attribute_word(upper)) {
      if (upper[1] != 'R') {
        say_line(said.err, kInvalidParameter, upper);
        return 1;
      }
      read_only = upper[0] == '+';
    } else if (upper[0] == '/') {
      say_line(said.err, kInvalidSwitch, upper);
      return 1;
    } else if (upper[0] == '+') {  // no DOS name begins with "+"
      say_line(said.err, kInvalidParameter, upper);
      return 1;
    } else {
      names.push_back(word);
    }
  }
  if (!read_only) {
    say_line(said.err, kRequiredParameterMissing);
    return 1;
  }
  if (names.size() > 1) {
    say_line(said.err, kTooManyParameters, names[1]);
    return 1;
  }

  std::string pattern = names.empty() ? "*.*" : names.front();
  host::Result<std::vector<host::DosEntry>> matches = dos.match(pattern);
  if (!matches) {
    say_line(said.err, message_for(matches.error()));
    return 1;
  }
  int status = 0;
  bool any_file = false;
  for (const host::DosEntry& entry : *matches) {
    // Folders are left alone; a link to one is refused like any link.
    if (entry.is_device || (entry.is_directory && !entry.is_link)) continue;
    any_file = true;
    host::DosError error = dos.set_read_only(entry, *read_only);
    if (error != host::DosError::None) {
      say_line(said.err, message_for(error),
               " - " + host::upper_case(folder_of(pattern)) + entry.dos_name);
      status = 1;
    }
  }
  if (!any_file) {
    say_line(said.err, kFileNotFound, " - " + host::upper_case(pattern));
    return 1;
  }
  return status;
}

}  // namespace attrib
