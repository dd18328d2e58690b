/*
 * Turns a command word into the path of an executable file and remembers what it found.
 * ProgramLookups::find answers a bare word from its map when it can; otherwise find_program
 * searches, and bundled_program then tells whether the hit runs in this process.
 */
#include "command/external_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "host/system/ascii.h"

namespace command {
namespace fs = std::filesystem;

namespace {

// The test for a regular file is needed because X_OK on a folder means only that it may be
// entered. stat follows links, so a link to an executable counts.
bool is_program(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> search_folders(const ProgramSearch& search) {
  std::vector<fs::path> folders;
  if (!search.own_folder.empty()) folders.push_back(search.own_folder);
  std::string_view rest = search.path_variable;
  while (!rest.empty()) {
    // For ":/usr/bin::/bin" the pieces are "", "/usr/bin", "" and "/bin", of which two are kept.
    // With no colon left, substr takes the whole rest and the loop ends.
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) folders.emplace_back(folder);
    rest = colon == rest.npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return folders;
}

}  // namespace

std::optional<fs::path> find_program(host::DosFileSystem& dos, const ProgramSearch& search,
                                     std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (word.find_first_of("\\/:") != word.npos) {
    host::Result<host::DosEntry> entry = dos.locate(word);
    if (entry && entry->exists && !entry->is_device && is_program(entry->host_path)) {
      return entry->host_path;
    }
    return std::nullopt;
  }
  const std::string names[] = {std::string(word), host::ascii_lower(word)};
  // The folder outranks the spelling: for "PKZIP", a "pkzip" in the first folder wins over a
  // "PKZIP" in the second.
  for (const fs::path& folder : search_folders(search)) {
    for (const std::string& name : names) {
      fs::path candidate = folder / name;
      if (is_program(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<ProgramLookups::Found> ProgramLookups::find(host::DosFileSystem& dos,
                                                          const ProgramSearch& search,
                                                          std::string_view word) {
  bool keeps = !word.empty() && word.find_first_of("\\/:") == word.npos;
  std::string key;
  if (keeps) {
    // A path cannot hold a NUL, so joining with it keeps different folders from giving one key.
    // The word keeps its case: "PKZIP" and "pkzip" are looked up separately.
    key = search.own_folder.string() + '\0' + search.path_variable + '\0' +
          search.bundled().string() + '\0' + std::string(word);
    if (auto it = found_.find(key); it != found_.end()) return it->second;
  }
  std::optional<fs::path> program = find_program(dos, search, word);
  if (!program) return std::nullopt;
  Found found{*program, bundled_program(search.bundled(), *program)};
  if (keeps) found_.emplace(std::move(key), found);
  return found;
}

fs::path own_folder() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path{} : self.parent_path();
}

}  // namespace command
