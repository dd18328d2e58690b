// libFuzzer target: tulvexa's own readers, on whatever bytes a sysop's file or a caller's upload
// names may hold. Each input goes through all four:
//   - the item scanner (src/io/items): it always moves on (no item without taking a byte), an
//     item is at most 32,767 bytes (longer is run error 5), a plain item holds no comma, CR, LF
//     or NUL and no blank at either end; an item's text, quoted, reads back as itself, and a
//     line that single_item() takes scans as that one item;
//   - the DOS name rules (src/host/dos/dos_name): a name parses or is refused with 52 or 64;
//     what it parses to is upper case, 8.3, free of the refused characters, a pattern only
//     where patterns are allowed; written out again, it parses to the same name;
//   - the folder naming rule (src/host/dos/folder_names), over the input split into host names:
//     every visible entry has one DOS name and no two have the same; a name is the entry's own
//     plain 8.3 name or an alias BASE~N.EXT; the one-pass alias lookup finds the owner that the
//     table gives; an entry added or removed in place gives the table made afresh;
//   - TULVEXA.CNF (src/settings/config_file) holding the input: its two entries are the first
//     two items of the data before a Ctrl-Z, upper-cased by the documented rule; fewer items are
//     run error 62, an item too long 5; nothing else fails.
// A broken rule aborts with a message saying which, so libFuzzer keeps the input as a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_rules.h"
#include "host/dos/dos_file_system.h"
#include "host/dos/dos_name.h"
#include "host/dos/drive_map.h"
#include "host/dos/folder_names.h"
#include "io/files.h"
#include "io/items.h"
#include "io/run_error.h"
#include "settings/config_file.h"
#include "zip_oracle.h"

using io::Files;
using io::ItemEnd;
using io::ItemSource;
using io::RunError;
using io::ScannedItem;
using io::kMaxItemLength;
using io::scan_item;
using io::single_item;
using settings::ConfigEntries;
using settings::ConfigFile;

namespace {

namespace fs = std::filesystem;

using fuzz_rules::broken;
using fuzz_rules::require;

class BytesSource final : public ItemSource {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  int peek() override { return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_]) : -1; }
  void take() override {
    require(at_ < bytes_.size(), "the scanner takes no byte past the end");
    ++at_;
  }
  size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// Scans `data` through; the items, or nothing where an item was too long.
std::optional<std::vector<std::string>> scan_all(std::string_view data, size_t most = SIZE_MAX) {
  BytesSource source(data);
  std::vector<std::string> items;
  while (items.size() < most) {
    size_t before = source.at();
    std::optional<ScannedItem> item;
    try {
      item = scan_item(source);
    } catch (const RunError& error) {
      require(error.code() == host::DosError::IllegalFunctionCall, "an item too long is run error 5");
      return std::nullopt;
    }
    if (!item) {
      require(source.peek() == -1 || source.peek() == ' ', "no item comes back only at the end of the data");
      require(source.peek() == -1, "the data ends when no item comes back");
      break;
    }
    require(source.at() > before, "every item takes at least one byte");
    const std::string& text = item->text;
    require(text.size() <= kMaxItemLength, "an item is at most 32,767 bytes");
    bool quoted = data[before + (data.substr(before).find_first_not_of(' '))] == '"';
    if (!quoted) {
      require(text.find_first_of(std::string_view(",\r\n\0", 4)) == std::string::npos,
              "a plain item holds no comma, CR, LF or NUL");
      // (One cut to what lay between its quotes keeps the blanks there.)
      bool cut_at_quotes = data.substr(before, source.at() - before).find('"') != std::string_view::npos;
      require(cut_at_quotes || text.empty() || (text.front() != ' ' && text.front() != '\t' && text.back() != ' '),
              "a plain item has no blank at its start or end");
      require(item->end != ItemEnd::Other, "only a quoted item ends at the next item's first byte");
    } else {
      require(text.find('"') == std::string::npos, "a quoted item holds no double quote");
    }
    items.push_back(text);
  }
  return items;
}

void check_items(std::string_view input) {
  auto items = scan_all(input);
  if (!items) return;
  // Each item's text, quoted, is that item again; a clean one reads back bare as well.
  for (const std::string& text : *items) {
    if (text.find('"') != std::string::npos) continue;
    auto quoted = single_item("\"" + text + "\"");
    require(quoted && *quoted == text, "an item's text in quotes reads back as itself");
    bool clean = text.find_first_of(std::string_view(",\r\n\0", 4)) == std::string::npos &&
                 (text.empty() || (text.front() != ' ' && text.front() != '\t' && text.back() != ' '));
    if (clean) {
      auto bare = single_item(text);
      require(bare && *bare == text, "a clean item's text reads back as itself");
    }
  }
  // A typed line that holds one item scans as that item (and nothing after it).
  std::string_view line = input.substr(0, std::min<size_t>(input.size(), 200));
  std::optional<std::string> single;
  try {
    single = single_item(line);
  } catch (const RunError&) {
    return;
  }
  if (single) {
    auto scanned = scan_all(line);
    require(scanned && (scanned->empty() ? single->empty() : scanned->size() == 1 && scanned->front() == *single),
            "a line that holds one item scans as that item");
  }
}

// ---------------------------------------------------------------------------------------------

// An 8.3 name without the blanks at the end of its base and extension: DOS pads both with
// blanks, so "LONG FIL.E0 " (an extension cut at a blank) is "LONG FIL.E0".
std::string spread_trimmed(std::string_view name) {
  size_t dot = name.find('.');
  auto trim = [](std::string_view part) { return std::string(part.substr(0, part.find_last_not_of(' ') + 1)); };
  if (dot == std::string_view::npos || name == "." || name == "..") return trim(name);
  std::string extension = trim(name.substr(dot + 1));
  return trim(name.substr(0, dot)) + (extension.empty() ? "" : "." + extension);
}

std::string written_out(const host::DosName& name) {
  std::string out;
  if (name.drive) out += std::string(1, *name.drive) + ":";
  if (name.absolute) out += "\\";
  for (size_t i = 0; i < name.components.size(); ++i) {
    if (i > 0) out += "\\";
    out += name.components[i].name;
  }
  if (name.trailing_separator && !name.components.empty()) out += "\\";
  return out;
}

void check_dos_name(std::string_view input, bool allow_pattern) {
  auto parsed = host::parse_dos_name(input, allow_pattern);
  if (!parsed) {
    require(parsed.error() == host::DosError::BadFileNameOrNumber || parsed.error() == host::DosError::BadFileName,
            "a name is refused with 52 or 64");
    return;
  }
  const host::DosName& name = *parsed;
  require(!name.drive || (*name.drive >= 'A' && *name.drive <= 'Z'), "a drive is an upper-case letter");
  require(allow_pattern || !name.pattern, "a pattern only where patterns are allowed");
  for (size_t i = 0; i < name.components.size(); ++i) {
    const std::string& part = name.components[i].name;
    require(!part.empty(), "no empty component");
    if (part == "." || part == "..") continue;
    for (char c : part) {
      require(!(c >= 'a' && c <= 'z'), "a component is upper case");
      require(static_cast<unsigned char>(c) >= 32 && std::string_view("\"+,:;<=>[]|").find(c) == std::string_view::npos,
              "a component holds none of the refused characters");
      bool wild = c == '*' || c == '?';
      require(!wild || (name.pattern && i + 1 == name.components.size()), "only the last component is a pattern");
    }
    size_t dot = part.find('.');
    require(part.front() != ' ' && part.front() != '.', "a component begins with neither a blank nor a dot");
    require(dot == std::string::npos ? part.size() <= 8 : dot <= 8 && part.size() - dot - 1 <= 3 &&
                                                              part.find('.', dot + 1) == std::string::npos,
            "a component is an 8.3 name");
    require(host::to_83(part) == part, "an 8.3 component is its own 8.3 form");
  }
  if (name.components.empty() && !name.absolute && !name.drive) return;
  std::string again = written_out(name);
  auto reparsed = host::parse_dos_name(again, allow_pattern);
  if (!reparsed) broken("a parsed name written out parses again: " + again);
  // (A "*" or "?" that the 8.3 cut drops still made the name a pattern: the name as typed was one.)
  require(reparsed->drive == name.drive && reparsed->absolute == name.absolute &&
              (!reparsed->pattern || name.pattern) && reparsed->components.size() == name.components.size(),
          "a parsed name written out parses to the same name");
  for (size_t i = 0; i < name.components.size(); ++i) {
    if (spread_trimmed(reparsed->components[i].name) != spread_trimmed(name.components[i].name)) {
      broken("a parsed name written out parses to the same components: " + name.components[i].name + " and " +
             reparsed->components[i].name);
    }
  }
  if (!name.pattern && !name.components.empty()) {
    const std::string& last = name.components.back().name;
    if (last != "." && last != "..") {
      require(host::matches_83(last, last), "an 8.3 name matches itself");
      require(host::matches_83("*.*", last), "every name matches *.*");
      require(host::matches_83("*", last) == (spread_trimmed(last).find('.') == std::string::npos),
              "* matches the names without an extension");
    }
  }
}

// ---------------------------------------------------------------------------------------------

std::map<std::string, std::string> dos_names_of(const host::FolderNames& table) {
  std::map<std::string, std::string> out;
  for (const auto& [host_name, entry] : table.entries()) out[host_name] = entry.dos_name;
  return out;
}

fs::path g_folder;

// The same entries as files and folders of a host folder: the folder read, its cached table and
// the lookups that make no table give what the table made in memory gives.
void check_on_the_host(const std::vector<host::HostEntry>& entries, const host::FolderNames& table) {
  if (entries.size() > 12) return;
  fs::path folder = g_folder / "names";
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directory(folder);
  for (const auto& entry : entries) {
    if (entry.name.size() > 255) return;  // no file system here takes such a name
    fs::path path = folder / entry.name;
    if (entry.is_directory) {
      require(::mkdir(path.c_str(), 0755) == 0, "the scratch folder takes a folder of that name");
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      require(fd >= 0, "the scratch folder takes a file of that name");
      ::close(fd);
    }
  }
  auto read = host::read_host_folder(folder);
  require(read.ok() && read->size() == entries.size(), "the folder reads as the entries made in it");
  require(table.made_of(*read), "the table is made of the folder's entries");
  host::FolderCache cache;
  auto cached = cache.names(folder);
  require(cached.ok(), "the folder's table can be made");
  require(dos_names_of(**cached) == dos_names_of(table), "the folder's table is the one made in memory");
  for (const auto& [host_name, entry] : table.entries()) {
    if (entry.dos_name.find('~') != std::string::npos) {
      auto owner = host::owner_of_alias(folder, entry.dos_name);
      require(owner.ok() && *owner && **owner == host_name, "the alias lookup on the host finds the table's entry");
    } else {
      auto owner = host::owner_of_plain_name(folder, entry.dos_name);
      require(owner.ok() && *owner && **owner == host_name, "the plain name lookup on the host finds the table's entry");
    }
  }
}

void check_folder_names(std::string_view input) {
  std::vector<host::HostEntry> entries;
  std::set<std::string> seen;
  for (size_t start = 0; start <= input.size() && entries.size() < 48;) {
    size_t stop = input.find_first_of(std::string_view("/\0", 2), start);
    if (stop == std::string_view::npos) stop = input.size();
    std::string name(input.substr(start, stop - start));
    start = stop + 1;
    if (name.empty() || name == "." || name == ".." || !seen.insert(name).second) continue;
    entries.push_back({name, name.size() % 5 == 0});
  }
  host::FolderNames table(entries);
  std::set<std::string> taken;
  size_t visible = 0;
  for (const auto& entry : entries) {
    if (entry.name.front() != '.') ++visible;
  }
  require(table.entries().size() == visible, "every visible entry, and only those, has a DOS name");
  for (const auto& [host_name, entry] : table.entries()) {
    require(host_name.front() != '.', "a hidden entry has no DOS name");
    require(taken.insert(entry.dos_name).second, "no two entries have one DOS name");
    require(table.by_dos_name(entry.dos_name) == &entry, "an entry is found by its DOS name");
    require(entry.converted == host::converted_host_name(host_name), "an entry keeps its converted name");
    require(oracle::dos_upper(entry.converted) == entry.converted, "a converted name is upper case");
    bool alias = entry.dos_name != entry.converted;
    if (!alias) {
      require(host::is_plain_83(entry.dos_name) && !host::is_device_name(entry.dos_name),
              "an entry that keeps its name has a plain 8.3 name, no device's");
      continue;
    }
    size_t tilde = entry.dos_name.rfind('~', entry.dos_name.find('.'));
    require(tilde != std::string::npos && tilde >= 1, "an alias is BASE~N.EXT");
    size_t dot = entry.dos_name.find('.', tilde);
    std::string number = entry.dos_name.substr(tilde + 1, dot == std::string::npos ? std::string::npos : dot - tilde - 1);
    require(!number.empty() && number.front() != '0' && number.find_first_not_of("0123456789") == std::string::npos,
            "an alias's N is a number from 1 up");
    require(dot == std::string::npos ? entry.dos_name.size() <= 8 : dot <= 8 && entry.dos_name.size() - dot - 1 <= 3,
            "an alias is an 8.3 name");
    auto owner = host::owner_of_alias(entries, entry.dos_name);
    require(owner && *owner == host_name, "the one-pass lookup of an alias finds the entry that the table gives it");
  }
  require(table.made_of(entries), "a table is made of its own entries");

  check_on_the_host(entries, table);
  if (entries.empty()) return;
  // The last entry added in place, the first removed in place: the tables made afresh.
  std::vector<host::HostEntry> but_last(entries.begin(), entries.end() - 1);
  host::FolderNames growing(but_last);
  if (growing.add(entries.back())) {
    require(dos_names_of(growing) == dos_names_of(table), "an entry added in place gives the table made afresh");
  }
  host::FolderNames shrinking(entries);
  if (shrinking.remove(entries.front().name)) {
    host::FolderNames fresh(std::vector<host::HostEntry>(entries.begin() + 1, entries.end()));
    require(dos_names_of(shrinking) == dos_names_of(fresh), "an entry removed in place gives the table made afresh");
  }
}

// ---------------------------------------------------------------------------------------------

void check_config(std::string_view input) {
  fs::path file = g_folder / "TULVEXA.CNF";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    require(fd >= 0, "the scratch folder takes TULVEXA.CNF");
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      require(n > 0, "TULVEXA.CNF takes the input");
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  host::DosFileSystem dos(host::DriveMap::parse("C=" + g_folder.string()), g_folder);
  Files files(dos);
  auto items = scan_all(input.substr(0, input.find('\x1a')), 2);
  try {
    ConfigEntries entries = ConfigFile::read(files);
    require(items && items->size() == 2, "TULVEXA.CNF is read only when it holds two items");
    require(entries.reference_path == oracle::dos_upper((*items)[0]), "the reference path is the first item, upper case");
    require(entries.publicity_path == oracle::dos_upper((*items)[1]), "the publicity path is the second item, upper case");
  } catch (const RunError& error) {
    if (!items) {
      require(error.code() == host::DosError::IllegalFunctionCall, "an item too long in TULVEXA.CNF is run error 5");
    } else {
      require(items->size() < 2, "TULVEXA.CNF that holds two items is read");
      require(error.code() == host::DosError::InputPastEndOfFile, "TULVEXA.CNF with fewer items is run error 62");
    }
  }
  files.close_all();
  require(ConfigFile::test(files) == !input.empty(), "TULVEXA.CNF can start a run exactly when it is not empty");
  require(fs::exists(file) == !input.empty(), "an empty TULVEXA.CNF is deleted, a full one stays");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::path base = "/dev/shm";
  if (const char* named = std::getenv("TULVEXA_FUZZ_SCRATCH"); named != nullptr && *named != '\0') base = named;
  std::error_code error;
  if (!fs::is_directory(base, error) || ::access(base.c_str(), W_OK) != 0) base = fs::temp_directory_path();
  std::string pattern = (base / "tulvexa-readers-fuzz-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
  g_folder = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_items(input);
  check_dos_name(input.substr(0, std::min<size_t>(size, 300)), true);
  check_dos_name(input.substr(0, std::min<size_t>(size, 300)), false);
  check_folder_names(input.substr(0, std::min<size_t>(size, 2000)));
  check_config(input);
  return 0;
}
