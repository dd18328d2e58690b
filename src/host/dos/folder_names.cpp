#include "host/dos/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "host/dos/dos_name.h"
#include "host/system/ascii.h"
#include "host/system/code_page.h"

namespace host {
namespace fs = std::filesystem;
namespace {

// A folder read less than this after its last change is read again at its next use: a change
// made within the same tick of the file system's clock leaves the folder's time as it was. Two
// seconds covers the coarsest clock that folders keep (FAT's). The file systems of the Linux
// kernel's own clock (ext4, XFS, Btrfs, tmpfs) stamp a change with a time no coarser than a
// scheduler tick (10 ms at the slowest), so a working folder that a run has just changed is
// trusted after a moment rather than read again at every stamp for two seconds.
constexpr int64_t kSettleNs = 2'000'000'000;
constexpr int64_t kKernelClockSettleNs = 50'000'000;

int64_t settle_ns_of(const fs::path& folder) {
  struct statfs info {};
  if (statfs(folder.c_str(), &info) != 0) return kSettleNs;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
      return kKernelClockSettleNs;
    default:
      return kSettleNs;
  }
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string alias_part(std::string_view text, size_t length) {
  std::string out(text.substr(0, length));
  for (char& c : out) {
    if (!is_plain_83_char(c)) c = '_';
  }
  return out;
}

// BASE and EXT of the aliases that a converted name would get.
std::pair<std::string, std::string> alias_base_and_extension(std::string_view converted) {
  size_t dot = converted.rfind('.');
  std::string base = alias_part(converted.substr(0, dot), 6);
  std::string ext =
      dot == std::string_view::npos ? std::string() : alias_part(converted.substr(dot + 1), 3);
  return {std::move(base), std::move(ext)};
}

bool is_hidden(std::string_view host_name) { return host_name.empty() || host_name[0] == '.'; }

bool takes_own_name(std::string_view converted) {
  return is_plain_83(converted) && !is_device_name(converted);
}

// Calls visit(dir, entry) for every entry of a host folder but "." and "..".
template <class Visit>
DosError visit_folder(const fs::path& folder, Visit visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return dos_error_from_errno(errno, true);
  for (;;) {
    errno = 0;
    dirent* d = readdir(dir.get());
    if (d == nullptr) return errno == 0 ? DosError::None : dos_error_from_errno(errno, true);
    std::string_view name = d->d_name;
    if (name != "." && name != "..") visit(dir.get(), *d);
  }
}

}  // namespace

std::string converted_host_name(std::string_view host_name) {
  return upper_case(is_ascii(host_name) ? host_name : std::string_view(utf8_to_cp850(host_name)));
}

FolderNames::FolderNames(std::vector<HostEntry> entries) {
  // In byte order first, so that every entry goes in at the end of the map.
  std::sort(entries.begin(), entries.end(),
            [](const HostEntry& a, const HostEntry& b) { return a.name < b.name; });
  by_dos_name_.reserve(entries.size());
  by_converted_.reserve(entries.size());
  for (HostEntry& e : entries) {
    if (is_hidden(e.name)) continue;
    std::string converted = converted_host_name(e.name);
    std::string key = e.name;
    entries_.emplace_hint(
        entries_.end(), std::move(key),
        Entry{std::move(e.name), std::string(), std::move(converted), e.is_directory});
  }
  for (auto& [host_name, entry] : entries_) {
    Converted& c = by_converted_[entry.converted];
    if (c.first == nullptr) c.first = &entry;
    ++c.count;
    if (takes_own_name(entry.converted) && !by_dos_name_.contains(entry.converted)) {
      entry.dos_name = entry.converted;
      by_dos_name_.emplace(entry.dos_name, &entry);
    }
  }
  // Where to go on looking for a free N, per base and extension: names are never freed while
  // the table is made, so every N below it is still taken, and the pass stays linear.
  std::unordered_map<std::string, int> next_number;
  for (auto& [host_name, entry] : entries_) {
    if (!entry.dos_name.empty()) continue;
    auto [base, ext] = alias_base_and_extension(entry.converted);
    int& n = next_number[base + '.' + ext];
    for (n = std::max(n, 1);; ++n) {
      std::string digits = std::to_string(n);
      size_t keep = digits.size() >= 7 ? 0 : std::min(base.size(), 7 - digits.size());
      std::string alias = base.substr(0, keep) + '~' + digits;
      if (!ext.empty()) alias += '.' + ext;
      if (!by_dos_name_.contains(alias)) {
        entry.dos_name = std::move(alias);
        by_dos_name_.emplace(entry.dos_name, &entry);
        ++n;
        break;
      }
    }
  }
}

const FolderNames::Entry* FolderNames::by_dos_name(const std::string& dos_name) const {
  auto it = by_dos_name_.find(dos_name);
  return it == by_dos_name_.end() ? nullptr : it->second;
}

const FolderNames::Entry* FolderNames::by_converted(const std::string& converted) const {
  auto it = by_converted_.find(converted);
  return it == by_converted_.end() ? nullptr : it->second.first;
}

bool FolderNames::add(const HostEntry& entry) {
  if (is_hidden(entry.name) || entries_.contains(entry.name)) return true;
  std::string converted = converted_host_name(entry.name);
  // A plain name that nobody has: no other entry converts to it (it would have it), and no
  // alias is it, so every other name stays as it is.
  if (!takes_own_name(converted) || by_dos_name_.contains(converted)) return false;
  auto [it, inserted] =
      entries_.emplace(entry.name, Entry{entry.name, converted, converted, entry.is_directory});
  by_dos_name_.emplace(converted, &it->second);
  by_converted_[converted] = Converted{&it->second, 1};
  return true;
}

bool FolderNames::remove(const std::string& host_name) {
  auto it = entries_.find(host_name);
  if (it == entries_.end()) return true;
  const Entry& entry = it->second;
  // Only a plain name that no other entry converts to, and that no alias could take (it holds
  // no "~"), frees nothing that another entry would get.
  auto converted = by_converted_.find(entry.converted);
  if (entry.dos_name != entry.converted || converted->second.count != 1 ||
      entry.dos_name.find('~') != std::string::npos) {
    return false;
  }
  by_dos_name_.erase(entry.dos_name);
  by_converted_.erase(converted);
  entries_.erase(it);
  return true;
}

bool FolderNames::made_of(const std::vector<HostEntry>& entries) const {
  size_t visible = 0;
  for (const HostEntry& e : entries) {
    if (is_hidden(e.name)) continue;
    auto it = entries_.find(e.name);
    if (it == entries_.end() || it->second.is_directory != e.is_directory) return false;
    ++visible;
  }
  return visible == entries_.size();
}

Result<std::vector<HostEntry>> read_host_folder(const fs::path& folder) {
  std::vector<HostEntry> entries;
  DosError error = visit_folder(folder, [&](DIR* dir, const dirent& d) {
    bool is_directory = d.d_type == DT_DIR;
    if (d.d_type == DT_UNKNOWN || d.d_type == DT_LNK) {
      struct stat st {};
      is_directory = fstatat(dirfd(dir), d.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(d.d_name), is_directory});
  });
  if (error != DosError::None) return error;
  return entries;
}

Result<std::optional<std::string>> owner_of_plain_name(const fs::path& folder,
                                                        std::string_view plain_name) {
  std::optional<std::string> owner;
  DosError error = visit_folder(folder, [&](DIR*, const dirent& d) {
    std::string_view name = d.d_name;
    if (is_hidden(name) || (owner && name >= *owner)) return;
    // An ASCII name converts to the plain name only when it has its length; the others go
    // through the conversion, since a few accented letters upper-case to ASCII ones.
    if (is_ascii(name) && name.size() != plain_name.size()) return;
    if (converted_host_name(name) == plain_name) owner = std::string(name);
  });
  if (error != DosError::None) return error;
  return owner;
}

std::optional<std::string> owner_of_alias(std::vector<HostEntry> entries,
                                          std::string_view alias) {
  // An alias is BASE~N.EXT with BASE cut to leave room for N: any entry whose alias could be
  // it has that extension and a base that begins with BASE. So does every entry whose name or
  // alias could take one of the names that such an entry passes on its way to its own N: their
  // numbers are at most N, which leaves them at least BASE's length of their base.
  size_t dot = alias.find('.');
  // At most 6 characters, as the bases of aliases have (a plain name's may be longer).
  std::string_view prefix = alias.substr(0, std::min({alias.find('~'), dot, size_t{6}}));
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : alias.substr(dot + 1);
  // A number of seven digits leaves no base: then every entry counts.
  if (!prefix.empty()) {
    std::erase_if(entries, [&](const HostEntry& e) {
      if (is_hidden(e.name)) return true;
      auto [entry_base, entry_ext] = alias_base_and_extension(converted_host_name(e.name));
      return entry_ext != ext || !std::string_view(entry_base).starts_with(prefix);
    });
  }
  FolderNames names(std::move(entries));
  const FolderNames::Entry* entry = names.by_dos_name(std::string(alias));
  if (entry == nullptr) entry = names.by_converted(std::string(alias));
  if (entry == nullptr) return std::nullopt;
  return entry->host_name;
}

Result<std::optional<std::string>> owner_of_alias(const fs::path& folder, std::string_view alias) {
  Result<std::vector<HostEntry>> entries = read_host_folder(folder);
  if (!entries) return entries.error();
  return owner_of_alias(std::move(*entries), alias);
}

bool FolderCache::has_table(const fs::path& folder) const { return tables_.contains(folder); }

int64_t FolderCache::settle_ns(const fs::path& folder, dev_t device) {
  auto known = settle_ns_.find(device);
  if (known == settle_ns_.end()) known = settle_ns_.emplace(device, settle_ns_of(folder)).first;
  return known->second;
}

bool FolderCache::quiet(const fs::path& folder) {
  int64_t now = now_ns();
  Result<Stamp> stamp = stamp_of(folder);
  return stamp && now - stamp->mtime_ns >= settle_ns(folder, stamp->device);
}

bool FolderCache::first_alias_lookup(const fs::path& folder) {
  return !tables_.contains(folder) && alias_lookups_.insert(folder).second;
}

bool FolderCache::holds_current(const fs::path& folder) const {
  auto it = tables_.find(folder);
  if (it == tables_.end() || !it->second.settled) return false;
  Result<Stamp> stamp = stamp_of(folder);
  return stamp && *stamp == it->second.stamp;
}

Result<FolderCache::Stamp> FolderCache::stamp_of(const fs::path& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return dos_error_from_errno(errno, true);
  if (!S_ISDIR(st.st_mode)) return DosError::PathNotFound;
  return Stamp{st.st_dev, st.st_ino,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<const FolderNames*> FolderCache::names(const fs::path& folder) {
  // The clock is read before the folder: a change after this moment is one that a settled
  // table's time would show.
  int64_t now = now_ns();
  Result<Stamp> stamp = stamp_of(folder);
  if (!stamp) return stamp.error();
  auto it = tables_.find(folder);
  if (it != tables_.end() && it->second.stamp == *stamp && it->second.settled) {
    return &it->second.names;
  }
  Result<std::vector<HostEntry>> entries = read_host_folder(folder);
  if (!entries) return entries.error();
  bool settled = now - stamp->mtime_ns >= settle_ns(folder, stamp->device);
  if (it != tables_.end() && it->second.stamp.device == stamp->device &&
      it->second.stamp.inode == stamp->inode && it->second.names.made_of(*entries)) {
    it->second.stamp = *stamp;
    it->second.settled = settled;
    return &it->second.names;
  }
  ++reads_;
  Table table{FolderNames(std::move(*entries)), *stamp, settled};
  auto [placed, inserted] = tables_.insert_or_assign(folder, std::move(table));
  return &placed->second.names;
}

bool FolderCache::before_change(const fs::path& folder) {
  auto it = tables_.find(folder);
  if (it == tables_.end()) return false;
  Result<Stamp> stamp = stamp_of(folder);
  if (!stamp || !(*stamp == it->second.stamp)) return false;
  if (it->second.settled) return true;
  // A table made just after the folder changed may miss a change made within the same tick of
  // its clock. Read once more, the folder shows whether it does; from then on the table is as
  // sure as one kept after a change of this program's own (after_change), and a run that
  // makes and removes files in its working folder keeps the table instead of reading the
  // folder at each of them.
  Result<std::vector<HostEntry>> entries = read_host_folder(folder);
  return entries && it->second.names.made_of(*entries);
}

void FolderCache::created(const fs::path& folder, const HostEntry& entry, bool was_in_step) {
  auto it = tables_.find(folder);
  if (it == tables_.end()) return;
  after_change(folder, was_in_step && it->second.names.add(entry));
}

void FolderCache::removed(const fs::path& folder, const std::string& host_name,
                          bool was_in_step) {
  auto it = tables_.find(folder);
  if (it == tables_.end()) return;
  after_change(folder, was_in_step && it->second.names.remove(host_name));
}

void FolderCache::after_change(const fs::path& folder, bool in_place) {
  auto it = tables_.find(folder);
  Result<Stamp> stamp = stamp_of(folder);
  if (!in_place || !stamp) {
    tables_.erase(it);
    return;
  }
  // The table holds our own change; it stays settled so that a run creating and deleting in
  // one folder does not read it again each time.
  it->second.stamp = *stamp;
  it->second.settled = true;
}

}  // namespace host
