#pragma once
// A scratch folder for one test, removed with everything in it when the test ends.
#include <filesystem>
#include <string>
#include <string_view>

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `bytes` to a file below the folder (making its folders), and reads one back.
  void write(std::string_view relative, std::string_view bytes) const;
  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;

  // A DOS_DRIVES value that maps each letter of `letters` to a folder of that letter below
  // this one (made here): "C=/tmp/x/C;D=/tmp/x/D".
  std::string drives(std::string_view letters) const;

 private:
  std::filesystem::path path_;
};
