#pragma once
// The upload folder of a run, made once from the reply to the directory prompt (a FOLDER or
// ARCHIVE argument comes to the run as that reply). Its rules live here, so no caller trims
// or adds a trailing "\" by hand: the form the command lines take, the form shown, the form a
// DOS lookup takes, the 8.3 form and the host folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/dos/dos_file_system.h"

namespace stamping {

class UploadFolder {
 public:
  UploadFolder() = default;
  // `typed`: the reply as typed (settings::DirectoryPrompt::as_directory, ending in "\"). Looks the folder
  // up once through `dos`; a folder that is not there (yet) keeps no host path.
  static UploadFolder from_reply(host::DosFileSystem& dos, std::string typed);

  // "d:\upload\": as typed, ending in "\"; the command lines join names to it.
  const std::string& typed() const { return typed_; }
  // "d:\upload", "D:\", "\": what a DOS lookup of the folder itself takes (the root keeps its "\").
  std::string named() const;
  // "D:\UPLOAD", "D:\": upper case, for the screen and the messages.
  std::string shown() const;
  // "D:\UPLOAD\*.ZIP": the typed form and a listing's pattern, upper case, for the search message.
  std::string shown_pattern(std::string_view pattern) const;
  // "D:\MY_UPL~1": each component by its DOS name, as the commands find it; the typed form
  // upper-cased where a component is not found.
  const std::string& short_form() const { return short_form_; }
  // Where the folder is; nothing when the reply names no folder.
  const std::optional<std::filesystem::path>& host_path() const { return host_path_; }

  // The DOS path of an archive of the folder: "d:\upload\FILE.ZIP".
  std::string path_of(std::string_view name) const { return typed_ + std::string(name); }

 private:
  std::string typed_;
  std::string short_form_;
  std::optional<std::filesystem::path> host_path_;
};

// The folder of a DOS path to a file, as a lookup of the folder takes it ("D:\UPLOAD\FILE.ZIP"
// -> "D:\UPLOAD", "D:\FILE.ZIP" -> "D:\", "D:FILE.ZIP" -> "D:"); and the file's own name.
std::string folder_of_dos_path(std::string_view dos_path);
std::string_view name_of_dos_path(std::string_view dos_path);

}  // namespace stamping
