#include "stamping/undo_journals.h"

#include <cstdio>
#include <functional>

#include "host/synced_file.h"

std::filesystem::path UndoJournals::beside(const std::filesystem::path& archive) {
  constexpr std::string_view kSuffix = ".pkzip-undo";
  constexpr std::size_t kNameMax = 255;
  std::string name = archive.filename().string();
  std::string journal = "." + name + std::string(kSuffix);
  if (journal.size() > kNameMax) {
    // pkzip's own rule for a name too long: a readable start, then a hash that tells names apart.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(name)));
    journal = "." + name.substr(0, kNameMax - 1 - 17 - kSuffix.size()) + "~" + hash +
              std::string(kSuffix);
  }
  return archive.parent_path() / journal;
}

std::string UndoJournals::settle_line(std::string_view archive_path) {
  return "pkzip -t " + std::string(archive_path) + " > nul";
}

int UndoJournals::settle_if_left(CommandRunner& commands,
                                 const std::vector<host::PinnedName>& pin,
                                 std::string_view archive_path) {
  if (pin.empty() || !host::entry_exists(beside(pin.front().host_path))) return 0;
  commands.pin_names(pin);
  int status = commands.run(settle_line(archive_path));
  commands.pin_names({});
  return status;
}
