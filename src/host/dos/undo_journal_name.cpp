/*
 * Derives the journal's path from the archive's path alone, without touching the disk.
 */
#include "host/dos/undo_journal_name.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace host {

std::filesystem::path undo_journal_beside(const std::filesystem::path& archive) {
  constexpr std::string_view kSuffix = ".pkzip-undo";
  constexpr std::size_t kNameMax = 255;
  std::string name = archive.filename().string();
  std::string journal = "." + name + std::string(kSuffix);
  if (journal.size() > kNameMax) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(name)));
    // The cut keeps 255 - 1 - 17 - 11 = 226 bytes of the name, so dot, start, "~", 16 hash digits
    // and suffix make exactly 255.
    journal = "." + name.substr(0, kNameMax - 1 - 17 - kSuffix.size()) + "~" + hash +
              std::string(kSuffix);
  }
  return archive.parent_path() / journal;
}

}  // namespace host
