#include "host/dos/drive_map.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "host/system/ascii.h"

namespace host {
namespace fs = std::filesystem;
namespace {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Absolute, without "." or "..", symbolic links resolved as far as the folder exists, and no
// trailing separator, so that folders compare as the working directory does.
fs::path normal_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) out = fs::absolute(folder, ec).lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// Whether `folder` is `path` or one of its ancestors, component by component.
bool contains(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

}  // namespace

DriveMap DriveMap::from_environment() {
  const char* value = std::getenv("DOS_DRIVES");
  return parse(value == nullptr ? std::string_view{} : std::string_view(value));
}

DriveMap DriveMap::parse(std::string_view value) {
  DriveMap map;
  if (trim(value).empty()) {
    map.drives_['C'] = fs::path("/");
    return map;
  }
  while (!value.empty()) {
    size_t end = value.find(';');
    std::string_view entry = trim(value.substr(0, end));
    value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);

    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view letter = trim(entry.substr(0, equals));
    std::string_view folder = trim(entry.substr(equals + 1));
    if (letter.size() != 1 || folder.empty()) continue;
    char drive = ascii_upper(letter[0]);
    if (!is_ascii_letter(drive)) continue;
    map.drives_[drive] = normal_folder(fs::path(std::string(folder)));  // a later entry wins
  }
  return map;
}

std::optional<fs::path> DriveMap::root(char drive) const {
  auto it = drives_.find(ascii_upper(drive));
  if (it == drives_.end()) return std::nullopt;
  return it->second;
}

DriveMap::Place DriveMap::place(const fs::path& working_directory) const {
  Place place;
  fs::path wd = normal_folder(working_directory);  // resolves links: once per call
  size_t best_length = 0;
  bool found = false;
  for (const auto& [letter, folder] : drives_) {
    if (!contains(folder, wd)) continue;
    size_t length = static_cast<size_t>(std::distance(folder.begin(), folder.end()));
    if (!found || length > best_length) {  // on a tie the first letter stays
      place.drive = letter;
      best_length = length;
      found = true;
    }
  }
  if (found) {
    fs::path relative = wd.lexically_relative(drives_.at(place.drive));
    if (relative != ".") place.directory = std::move(relative);
  }
  return place;
}

}  // namespace host
