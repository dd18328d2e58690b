#pragma once
// Drive letters mapped to host folders, as DOS_DRIVES gives them: "C=/srv/bbs/c;D=/srv/upload".
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

namespace host {

class DriveMap {
 public:
  // DOS_DRIVES from the environment; unset or empty means "C=/".
  static DriveMap from_environment();
  // Parses a DOS_DRIVES value. Letters are case-blind; folders are made absolute and normal
  // (symbolic links resolved as far as the folder exists, so they compare with the working
  // directory). Blanks around an entry are ignored, and so are malformed entries; a later
  // entry for a letter replaces an earlier one. An empty value means "C=/".
  static DriveMap parse(std::string_view value);

  // The host folder of a drive letter (either case), or nothing when the drive does not exist.
  std::optional<std::filesystem::path> root(char drive) const;

  // Where a working directory is: the mapped drive whose folder is the longest prefix of it (C:
  // when none is), and the directory relative to that drive's root (empty when it is outside).
  struct Place {
    char drive = 'C';
    std::filesystem::path directory;
  };
  Place place(const std::filesystem::path& working_directory) const;

  const std::map<char, std::filesystem::path>& drives() const { return drives_; }

 private:
  std::map<char, std::filesystem::path> drives_;  // upper-case letter -> absolute folder
};

}  // namespace host
