/*
 * Turns DOS name text into drive, flags and components, and compares 8.3 names, working on strings
 * alone without touching a folder. The parser strips the drive and outer separators, splits the
 * rest, checks each part and stores it both cut to 8.3 and uncut. Matching lays pattern and name
 * out in eleven fixed places and compares them place by place. No state is kept between calls, and
 * the device, plain-name and matching tests expect text that is already upper case.
 */
#include "host/dos/dos_name.h"

#include <array>
#include <cstdint>

#include "host/system/ascii.h"

namespace host {
namespace {

constexpr std::string_view kBadCharacters = "\"+,:;<=>[]|";
constexpr std::array<std::string_view, 12> kDevices = {
    "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The component must not be empty, since front() is read at once; the parser refuses empty parts
// and takes "." and ".." aside before calling this.
DosError check_component(std::string_view c) {
  if (c.front() == ' ' || c.front() == '.') return DosError::BadFileName;
  int dots = 0;
  for (char ch : c) {
    // Where char is signed, bytes above 127 are negative; without the cast they would count as
    // control characters and be refused.
    if (static_cast<uint8_t>(ch) < 32 || kBadCharacters.find(ch) != std::string_view::npos) {
      return DosError::BadFileName;
    }
    if (ch == '.') ++dots;
  }
  return dots > 1 ? DosError::BadFileName : DosError::None;
}

// An 8.3 name spread over its eleven places, as DOS compares them.
std::array<char, 11> spread(std::string_view name) {
  std::array<char, 11> out;
  out.fill(' ');
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  auto fill = [&out](std::string_view part, size_t first, size_t width) {
    for (size_t i = 0; i < width && i < part.size(); ++i) {
      if (part[i] == '*') {
        // Whatever follows "*" within the same part is ignored: "A*B.C" spreads to "A", seven "?",
        // "C" and two blanks.
        for (size_t j = i; j < width; ++j) out[first + j] = '?';
        return;
      }
      out[first + i] = part[i];
    }
  };
  fill(base, 0, 8);
  fill(ext, 8, 3);
  return out;
}

}  // namespace

Result<DosName> parse_dos_name(std::string_view name, bool allow_pattern) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty()) return DosError::BadFileNameOrNumber;

  DosName parsed;
  char first = name[0];
  if (name.size() >= 2 && name[1] == ':' && is_ascii_letter(first)) {
    parsed.drive = ascii_upper(first);
    name.remove_prefix(2);
  }
  std::string text = ascii_upper(name);

  std::string_view rest = text;
  if (!rest.empty() && is_separator(rest.front())) {
    parsed.absolute = true;
    rest.remove_prefix(1);
  }
  // A lone "\" was already consumed as the leading separator, so it gives the root with
  // trailing_separator still false.
  if (!rest.empty() && is_separator(rest.back())) {
    parsed.trailing_separator = true;
    rest.remove_suffix(1);
  }
  if (rest.empty()) return parsed;

  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others.
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }

  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) return DosError::BadFileName;
    if (part == "." || part == "..") {
      parsed.components.push_back({std::string(part), std::string(part)});
      continue;
    }
    if (DosError error = check_component(part); error != DosError::None) return error;
    bool wild = part.find_first_of("*?") != std::string_view::npos;
    if (wild) {
      // After a trailing separator the last part is a folder, so "*.*\" is refused even when
      // patterns are allowed.
      bool last = i + 1 == parts.size() && !parsed.trailing_separator;
      if (!allow_pattern || !last) return DosError::BadFileName;
      parsed.pattern = true;
    }
    parsed.components.push_back({to_83(part), std::string(part)});
  }
  return parsed;
}

std::string to_83(std::string_view component) {
  size_t dot = component.find('.');
  std::string_view base = component.substr(0, dot);
  std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : component.substr(dot + 1);
  // "LONGFILENAME" becomes "LONGFILE.NAM", while "LONGFILENAME.TXT" becomes "LONGFILE.TXT". The
  // extension must be taken before the base is cut, or the tail is lost.
  if (base.size() > 8) {
    // With no extension of its own, the rest of a long base becomes the extension.
    if (dot == std::string_view::npos) ext = base.substr(8);
    base = base.substr(0, 8);
  }
  ext = ext.substr(0, 3);
  std::string out(base);
  // A bare final dot disappears here: "README." becomes "README".
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

bool is_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  for (std::string_view device : kDevices) {
    if (base == device) return true;
  }
  return false;
}

bool is_plain_83_char(char c) {
  if (static_cast<uint8_t>(c) > 127) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

bool is_plain_83(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 3) return false;
    for (char c : ext) {
      if (!is_plain_83_char(c)) return false;
    }
  }
  for (char c : base) {
    if (!is_plain_83_char(c)) return false;
  }
  return true;
}

bool matches_83(std::string_view pattern, std::string_view name) {
  auto p = spread(pattern);
  auto n = spread(name);
  for (size_t i = 0; i < p.size(); ++i) {
    // Blanks take part in the comparison: "A?.TXT" matches "A.TXT" because "?" accepts the padding
    // in the second place.
    if (p[i] != '?' && p[i] != n[i]) return false;
  }
  return true;
}

}  // namespace host
