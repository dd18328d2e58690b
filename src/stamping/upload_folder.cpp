/*
 * Takes the folder as the user typed it and works out the host folder it names, its DOS short form
 * and the spellings shown on screen. The typed text is kept unchanged, because a trailing
 * backslash decides between a drive's root and its current folder. Two free functions split a DOS
 * path into folder and name by the same rules.
 */
#include "stamping/upload_folder.h"

#include "host/system/code_page.h"

namespace stamping {

namespace {

bool is_root(std::string_view folder) {
  return folder == "\\" || (folder.size() == 3 && folder[1] == ':' && folder[2] == '\\');
}

// The host folder that the typed folder names: a drive's root ("D:\\", "\\") and a bare drive
// ("D:", its current folder) are the drive map's; anything else is looked up.
std::optional<std::filesystem::path> host_folder(host::DosFileSystem& dos, std::string_view typed) {
  // Stripping turns "D:\" and "D:" alike into "D:", and "\" into nothing, so the last typed
  // character has to tell them apart below. An empty reply means the current folder of the current
  // drive.
  std::string name(typed);
  while (!name.empty() && name.back() == '\\') name.pop_back();
  bool drive_only = name.size() == 2 && name[1] == ':';
  if (name.empty() || drive_only) {
    char drive = drive_only ? host::upper_case(name[0]) : dos.current_drive();
    if (!typed.empty() && typed.back() == '\\') return dos.drives().root(drive);
    return dos.current_folder(drive);
  }
  host::Result<host::DosEntry> entry = dos.locate(name);
  if (!entry || !entry->exists || !entry->is_directory) return std::nullopt;
  return entry->host_path;
}

// Each component replaced by the DOS name that finds it, as far as they are found.
std::string short_form_of(host::DosFileSystem& dos, std::string_view named) {
  std::string shown;
  std::size_t at = 0;
  if (named.size() >= 2 && named[1] == ':') {
    shown = host::upper_case(named.substr(0, 2));
    at = 2;
  }
  bool found = true;
  while (at < named.size()) {
    if (named[at] == '\\') {
      shown += '\\';
      ++at;
      continue;
    }
    std::size_t end = named.find('\\', at);
    if (end == std::string_view::npos) end = named.size();
    std::string component = host::upper_case(named.substr(at, end - at));
    if (found) {
      host::Result<host::DosEntry> entry = dos.locate(std::string(named.substr(0, end)));
      found = entry && entry->exists;
      if (found) component = entry->dos_name;
    }
    shown += component;
    at = end;
  }
  return shown;
}

}  // namespace

UploadFolder UploadFolder::from_reply(host::DosFileSystem& dos, std::string typed) {
  UploadFolder folder;
  folder.typed_ = std::move(typed);
  // Reads typed_, so it must come after the assignment above.
  std::string named = folder.named();
  folder.host_path_ = host_folder(dos, folder.typed_);
  folder.short_form_ = short_form_of(dos, named);
  return folder;
}

std::string UploadFolder::named() const {
  std::string name = typed_;
  // "D:\UP\" becomes "D:\UP", but "\" and "D:\" keep their backslash, without which they would
  // name something else.
  if (!is_root(name) && name.size() > 1 && name.back() == '\\' && name[name.size() - 2] != ':') {
    name.pop_back();
  }
  return name;
}

std::string UploadFolder::shown() const { return host::upper_case(named()); }

std::string UploadFolder::shown_pattern(std::string_view pattern) const {
  // Adds no separator: "D:\UP\" with "*.ZIP" relies on the typed backslash.
  return host::upper_case(typed_ + std::string(pattern));
}

// "D:\UP\A.ZIP" gives "D:\UP", "D:\A.ZIP" gives "D:\", "D:A.ZIP" gives "D:", and a bare name gives
// an empty string.
std::string folder_of_dos_path(std::string_view dos_path) {
  std::size_t cut = dos_path.find_last_of("\\:");
  std::string folder(dos_path.substr(0, cut == std::string_view::npos ? 0 : cut + 1));
  if (folder.size() > 1 && folder.back() == '\\' && folder[folder.size() - 2] != ':') {
    folder.pop_back();
  }
  return folder;
}

// The result is a view into the argument, so it is valid only as long as that text; a path ending
// in a backslash gives an empty name.
std::string_view name_of_dos_path(std::string_view dos_path) {
  std::size_t cut = dos_path.find_last_of("\\:");
  return cut == std::string_view::npos ? dos_path : dos_path.substr(cut + 1);
}

}  // namespace stamping
