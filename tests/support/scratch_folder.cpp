/*
 * Makes a uniquely named folder in the system's temporary directory, serves files below it byte
 * for byte, and deletes it on destruction. Failures in setup, writing and reading throw, so a test
 * stops at the cause, while cleanup collects errors in a code because a destructor must not throw.
 */
#include "support/scratch_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "tulvexa-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds the
  // real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // Read-only files and folders must not keep the scratch folder alive.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); ++it) {
    ::chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644);
  }
  fs::remove_all(path_, ec);
}

void ScratchFolder::write(std::string_view relative, std::string_view bytes) const {
  // Pass a relative path: an absolute one would replace path_ in the join.
  fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

std::string ScratchFolder::read(std::string_view relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (path_ / relative).string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ScratchFolder::exists(std::string_view relative) const {
  // symlink_status does not follow links, so a dangling link still counts as existing.
  return fs::exists(fs::symlink_status(path_ / relative));
}

std::string ScratchFolder::drives(std::string_view letters) const {
  std::string mapping;
  for (char letter : letters) {
    fs::path folder = path_ / std::string(1, letter);
    fs::create_directories(folder);
    if (!mapping.empty()) mapping += ';';
    mapping += std::string(1, letter) + "=" + folder.string();
  }
  return mapping;
}
