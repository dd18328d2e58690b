#include "host/dos/dos_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "host/dos/dos_name.h"
#include "host/system/ascii.h"
#include "host/system/code_page.h"
#include "host/system/unique_fd.h"

namespace host {
namespace fs = std::filesystem;

// One step from a drive's root: a host name taken from the working directory, or a DOS name
// component still to be looked up.
struct DosFileSystem::Step {
  bool host = false;
  std::string host_name;
  DosNameComponent dos;
};

struct DosFileSystem::Resolved {
  fs::path root;
  std::vector<Step> steps;
  bool pattern = false;
  bool names_folder = false;  // the name ended in a separator
};

// What one statx of a name (not following a link) tells: what lstat would, and a plain file's
// identity, which the run holds its archive to.
struct NameLook {
  struct stat st {};
  std::optional<FileIdentity> identity;
};

struct DosFileSystem::Found {
  std::string host_name;
  std::string dos_name;
  // The entry's own look, when finding it took one: no need to look again.
  std::optional<NameLook> named;
};

namespace {

bool look_at_name(const fs::path& path, NameLook& look) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0) {
    return false;
  }
  struct stat& st = look.st;
  st = {};
  st.st_dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), sx.stx_mtime.tv_nsec};
  st.st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), sx.stx_ctime.tv_nsec};
  st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), sx.stx_atime.tv_nsec};
  look.identity.reset();
  // As plain_file_identity takes it.
  if (S_ISREG(sx.stx_mode) && sx.stx_nlink == 1) {
    FileIdentity identity{st.st_dev, sx.stx_ino, 0};
    if (sx.stx_mask & STATX_BTIME) {
      identity.birth = static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u +
                       sx.stx_btime.tv_nsec;
    }
    look.identity = identity;
  }
  return true;
}

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

fs::path device_path(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  return base == "CON" ? fs::path("/dev/tty") : fs::path("/dev/null");
}

// An entry found in a folder, described as it is now. A dangling link still exists (it has
// a name) but is neither a folder nor read-only; `still_there` tells whether anything at all
// is left under the name. `looked`: the name's look, taken a moment ago by whoever found it.
DosEntry existing_entry(std::string dos_name, fs::path host_path, bool* still_there = nullptr,
                        const NameLook* looked = nullptr) {
  DosEntry entry;
  entry.dos_name = std::move(dos_name);
  entry.host_path = std::move(host_path);
  entry.exists = true;
  // The name itself first: only a link needs a second look, at what it leads to.
  NameLook look;
  bool named = looked != nullptr || look_at_name(entry.host_path, look);
  if (looked != nullptr) look = *looked;
  const struct stat& link_st = look.st;
  if (named) {
    entry.mode = link_st.st_mode;
    entry.identity = look.identity;
    entry.is_link = S_ISLNK(link_st.st_mode);
    entry.is_regular = S_ISREG(link_st.st_mode);
    entry.hard_links = entry.is_regular ? static_cast<std::uint64_t>(link_st.st_nlink) : 0;
  }
  struct stat st = link_st;
  bool found = named && (!entry.is_link || stat(entry.host_path.c_str(), &st) == 0);
  if (found) {
    entry.is_directory = S_ISDIR(st.st_mode);
    entry.read_only = S_ISREG(st.st_mode) && (st.st_mode & kWriteBits) == 0;
  }
  if (still_there != nullptr) *still_there = found || named;
  return entry;
}

bool folder_exists(const fs::path& folder) {
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DosError missing_error(const fs::path& host_path) {
  return folder_exists(host_path.parent_path()) ? DosError::FileNotFound : DosError::PathNotFound;
}

int access_mode(Access access) {
  switch (access) {
    case Access::Read: return O_RDONLY;
    case Access::Write: return O_WRONLY;
    case Access::ReadWrite: return O_RDWR;
  }
  return O_RDONLY;
}

}  // namespace

DosFileSystem::DosFileSystem(DriveMap drives, fs::path working_directory,
                             std::vector<PinnedName> pins)
    : drives_(std::move(drives)),
      working_directory_(std::move(working_directory)),
      folders_(std::make_shared<FolderCache>()) {
  DriveMap::Place place = drives_.place(working_directory_);
  current_drive_ = place.drive;
  current_directory_ = std::move(place.directory);
  for (const PinnedName& p : pins) {
    pin(p.host_path.parent_path(), p.dos_name, p.host_path.filename().string());
    if (p.identity) handed_over_.push_back(p);
  }
}

DosFileSystem::DosFileSystem(DriveMap drives, fs::path working_directory, char current_drive,
                             fs::path current_directory, std::shared_ptr<FolderCache> folders)
    : drives_(std::move(drives)),
      working_directory_(std::move(working_directory)),
      current_drive_(current_drive),
      current_directory_(std::move(current_directory)),
      folders_(std::move(folders)) {}

DosFileSystem DosFileSystem::for_line(const fs::path& working_directory,
                                      std::vector<PinnedName> pins) const {
  DosFileSystem line(drives_, working_directory, current_drive_, current_directory_, folders_);
  // Placing a working directory resolves its symbolic links, one look per folder on its way.
  if (working_directory != working_directory_) {
    DriveMap::Place place = line.drives_.place(working_directory);
    line.current_drive_ = place.drive;
    line.current_directory_ = std::move(place.directory);
  }
  for (const PinnedName& p : pins) {
    line.pin(p.host_path.parent_path(), p.dos_name, p.host_path.filename().string());
    // The archive in hand, as a started interpreter would take it from its environment.
    if (p.identity) line.handed_over_.push_back(p);
  }
  return line;
}

DosFileSystem DosFileSystem::from_environment(Pins pins) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  const char* value = pins == Pins::FromEnvironment
                          ? std::getenv(std::string(kPinnedNamesVariable).c_str())
                          : nullptr;
  return DosFileSystem(DriveMap::from_environment(), cwd,
                       value != nullptr ? parse_pinned_names(value) : std::vector<PinnedName>{});
}

namespace {

std::string pin_key(const fs::path& folder, const std::string& dos_name) {
  std::string key = folder.string();
  key += '\0';
  key += dos_name;
  return key;
}

}  // namespace

void DosFileSystem::pin(const fs::path& folder, const std::string& dos_name,
                        const std::string& host_name) {
  pins_[pin_key(folder, dos_name)] = host_name;
}

bool DosFileSystem::is_pinned(const fs::path& host_path) const {
  for (const auto& [key, host_name] : pins_) {
    if (fs::path(key.substr(0, key.find('\0'))) / host_name == host_path) return true;
  }
  return false;
}

const std::string* DosFileSystem::pinned(const fs::path& folder, const std::string& dos_name,
                                        NameLook* named) {
  auto it = pins_.find(pin_key(folder, dos_name));
  if (it == pins_.end()) return nullptr;
  NameLook look;
  if (look_at_name(folder / it->second, look)) {
    if (named != nullptr) *named = look;
    return &it->second;
  }
  pins_.erase(it);  // its file is gone: the name is looked up again
  return nullptr;
}

DosError DosFileSystem::pin_folder(std::string_view dos_folder) {
  Result<DosEntry> located = locate(dos_folder);
  if (!located) return located.error();
  if (!located->exists || !located->is_directory) return DosError::PathNotFound;
  Result<const FolderNames*> table = folders_->names(located->host_path);
  if (!table) return table.error();
  for (const auto& [host_name, names] : (*table)->entries()) {
    if (!names.is_directory) pin(located->host_path, names.dos_name, host_name);
  }
  return DosError::None;
}

char DosFileSystem::current_drive() const { return current_drive_; }

const fs::path& DosFileSystem::working_folder() {
  if (working_folder_.empty()) {
    if (std::optional<fs::path> folder = current_folder(current_drive_)) working_folder_ = *folder;
  }
  return working_folder_;
}

std::optional<fs::path> DosFileSystem::current_folder(char drive) const {
  auto root = drives_.root(drive);
  if (!root) return std::nullopt;
  if (ascii_upper(drive) != current_drive()) return root;
  return *root / current_directory_;
}

Result<DosFileSystem::Resolved> DosFileSystem::resolve(std::string_view dos_name,
                                                      bool allow_pattern) const {
  Result<DosName> parsed = parse_dos_name(dos_name, allow_pattern);
  if (!parsed) return parsed.error();
  char drive = parsed->drive.value_or(current_drive());
  auto root = drives_.root(drive);
  // Whether the root is there is seen on the way down (walk), which looks at the folders anyway.
  if (!root) return DosError::DeviceUnavailable;

  Resolved resolved;
  resolved.root = *root;
  resolved.pattern = parsed->pattern;
  resolved.names_folder = parsed->trailing_separator;
  if (!parsed->absolute && drive == current_drive()) {
    for (const fs::path& part : current_directory_) {
      resolved.steps.push_back({true, part.string(), {}});
    }
  }
  // "." and ".." go by the text of the path, as DOS takes them: a folder named on the way
  // need not exist when a ".." leaves it again.
  for (DosNameComponent& component : parsed->components) {
    if (component.name == ".") continue;
    if (component.name == "..") {
      if (resolved.steps.empty()) {
        return folder_exists(*root) ? DosError::BadFileName : DosError::DeviceUnavailable;
      }
      resolved.steps.pop_back();
      continue;
    }
    resolved.steps.push_back({false, {}, std::move(component)});
  }
  return resolved;
}

Result<std::optional<DosFileSystem::Found>> DosFileSystem::find(const fs::path& folder,
                                                                const std::string& name,
                                                                const std::string& full) {
  std::string key = upper_case(name);
  if (!pins_.empty() && upper_case(full) == key) {
    NameLook named;
    if (const std::string* host_name = pinned(folder, key, &named)) {
      return std::optional<Found>(Found{*host_name, key, named});
    }
  }
  // A host entry named exactly as an ASCII plain name is that name's owner: every other host
  // name that converts to it has a greater byte where it first differs (a small letter or a
  // byte of a UTF-8 sequence), so it comes later. One stat then replaces reading the folder.
  if (is_ascii(key) && is_plain_83(key) && !is_device_name(key)) {
    // The name itself (a dangling link is found too, as the folder's table would find it).
    NameLook look;
    if (look_at_name(folder / key, look)) return std::optional<Found>(Found{key, key, look});
    // A folder that changed since its table was made (another program stamped an archive in
    // it, say), or that has no table and just changed, is passed over once rather than made
    // into a table that its next use would make again. A quiet folder without a table gets
    // one, and so does the working folder, quiet or not: a run asks it for free names (its
    // copies') at every stamp, so it is read once, and the table follows the run's own creates
    // and removals.
    bool tabled = folders_->has_table(folder);
    if (key.find('~') == std::string::npos && !(!tabled && folder == working_folder()) &&
        (tabled ? !folders_->holds_current(folder) : !folders_->quiet(folder))) {
      Result<std::optional<std::string>> owner = owner_of_plain_name(folder, key);
      if (!owner) return owner.error();
      if (owner->has_value()) return std::optional<Found>(Found{**owner, key, std::nullopt});
      // Unless the name was cut to 8.3, nothing else could match it either.
      if (upper_case(full) == key) return std::optional<Found>();
    }
  }
  // The first alias asked of a folder without a table (a command given one archive, say) is
  // looked for among the few entries that bear on it; a second one gets the folder's table.
  if (key.find('~') != std::string::npos && upper_case(full) == key &&
      folders_->first_alias_lookup(folder)) {
    Result<std::optional<std::string>> owner = owner_of_alias(folder, key);
    if (!owner) return owner.error();
    if (!owner->has_value()) return std::optional<Found>();
    return std::optional<Found>(Found{**owner, key, std::nullopt});
  }
  Result<const FolderNames*> table = folders_->names(folder);
  if (!table) return table.error();
  const FolderNames::Entry* entry = (*table)->by_dos_name(key);
  if (entry == nullptr) entry = (*table)->by_converted(upper_case(full));
  if (entry == nullptr) return std::optional<Found>();
  return std::optional<Found>(Found{entry->host_name, entry->dos_name, std::nullopt});
}

// The folder of the first `steps` steps when each DOS name on the way is a plain ASCII 8.3 name
// that a host folder has as it is, in one look at the folder itself. Such a name finds the entry
// of exactly that host name (find, above), so the walk would give this path whenever it leads
// to a folder; and it does only when every folder on the way is there. Nothing when the path
// needs the names looked up (an alias, a name in another case, a pinned name, a device).
std::optional<fs::path> DosFileSystem::walk_plain(const Resolved& resolved, std::size_t steps,
                                                 bool look) {
  fs::path folder = resolved.root;
  for (std::size_t i = 0; i < steps; ++i) {
    const Step& step = resolved.steps[i];
    if (step.host) {
      folder /= step.host_name;
      continue;
    }
    std::string key = upper_case(step.dos.name);
    if (!is_ascii(key) || !is_plain_83(key) || is_device_name(key)) return std::nullopt;
    if (!pins_.empty() && pins_.contains(pin_key(folder, key))) return std::nullopt;
    folder /= key;
  }
  if (look && !folder_exists(folder)) return std::nullopt;
  return folder;
}

Result<fs::path> DosFileSystem::walk(const Resolved& resolved, std::size_t steps) {
  if (std::optional<fs::path> plain = walk_plain(resolved, steps)) return *plain;
  if (!folder_exists(resolved.root)) return DosError::DeviceUnavailable;
  fs::path folder = resolved.root;
  for (std::size_t i = 0; i < steps; ++i) {
    const Step& step = resolved.steps[i];
    if (step.host) {
      folder /= step.host_name;
      continue;
    }
    if (is_device_name(step.dos.name)) return DosError::PathNotFound;
    Result<std::optional<Found>> found = find(folder, step.dos.name, step.dos.full);
    if (!found) return found.error();
    if (!found->has_value() || !folder_exists(folder / (*found)->host_name)) {
      return DosError::PathNotFound;
    }
    folder /= (*found)->host_name;
  }
  return folder;
}

Result<DosEntry> DosFileSystem::locate(const Resolved& resolved) {
  if (resolved.steps.empty()) {
    if (!folder_exists(resolved.root)) return DosError::DeviceUnavailable;
    return existing_entry("", resolved.root);
  }
  const Step& last = resolved.steps.back();
  // A plain name in a folder of plain names, found as it is: the folder is there, or the file
  // could not be (one look instead of two). Anything else takes the way below, which looks.
  // As find() takes them: a name pinned to a file, then the entry of exactly that host name.
  if (!last.host && !resolved.names_folder) {
    std::string key = upper_case(last.dos.name);
    std::optional<fs::path> plain;
    if (is_ascii(key) && is_plain_83(key) && !is_device_name(key)) {
      plain = walk_plain(resolved, resolved.steps.size() - 1, false);
    }
    if (plain) {
      NameLook named;
      if (!pins_.empty() && upper_case(last.dos.full) == key) {
        if (const std::string* host_name = pinned(*plain, key, &named)) {
          return existing_entry(key, *plain / *host_name, nullptr, &named);
        }
      }
      if (look_at_name(*plain / key, named)) {
        return existing_entry(key, *plain / key, nullptr, &named);
      }
    }
  }
  Result<fs::path> folder = walk(resolved, resolved.steps.size() - 1);
  if (!folder) return folder.error();

  DosEntry entry;
  if (last.host) {
    if (!folder_exists(*folder / last.host_name)) return DosError::PathNotFound;
    std::string dos_name = converted_host_name(last.host_name);
    if (Result<const FolderNames*> table = folders_->names(*folder)) {
      auto it = (*table)->entries().find(last.host_name);
      if (it != (*table)->entries().end()) dos_name = it->second.dos_name;
    }
    entry = existing_entry(dos_name, *folder / last.host_name);
  } else if (is_device_name(last.dos.name)) {
    if (!folder_exists(*folder)) return DosError::PathNotFound;
    entry.dos_name = last.dos.name.substr(0, last.dos.name.find('.'));
    entry.host_path = device_path(last.dos.name);
    entry.exists = true;
    entry.is_device = true;
  } else {
    Result<std::optional<Found>> found = find(*folder, last.dos.name, last.dos.full);
    if (!found) return found.error();
    if (found->has_value()) {
      const std::optional<NameLook>& named = (*found)->named;
      entry = existing_entry((*found)->dos_name, *folder / (*found)->host_name, nullptr,
                             named ? &*named : nullptr);
    } else {
      entry.dos_name = upper_case(last.dos.name);
      entry.host_path = *folder / cp850_to_utf8(entry.dos_name);
    }
  }
  if (resolved.names_folder && !entry.is_directory) return DosError::PathNotFound;
  return entry;
}

Result<DosEntry> DosFileSystem::locate(std::string_view dos_name) {
  Result<Resolved> resolved = resolve(dos_name, false);
  if (!resolved) return resolved.error();
  return locate(*resolved);
}

Result<DosFileSystem::Matching> DosFileSystem::matching(std::string_view dos_pattern) {
  Result<Resolved> resolved = resolve(dos_pattern, true);
  if (!resolved) return resolved.error();
  Matching matching;
  if (!resolved->pattern) {
    Result<DosEntry> entry = locate(*resolved);
    if (!entry) return entry.error();
    if (entry->exists) matching.named = std::move(*entry);
    return matching;
  }
  Result<fs::path> folder = walk(*resolved, resolved->steps.size() - 1);
  if (!folder) return folder.error();
  Result<const FolderNames*> table = folders_->names(*folder);
  if (!table) return table.error();
  matching.folder = std::move(*folder);
  matching.table = *table;
  matching.pattern = upper_case(resolved->steps.back().dos.name);
  return matching;
}

Result<std::vector<DosEntry>> DosFileSystem::match(std::string_view dos_pattern) {
  Result<Matching> matching = this->matching(dos_pattern);
  if (!matching) return matching.error();
  std::vector<DosEntry> matches;
  if (matching->table == nullptr) {
    if (matching->named) matches.push_back(std::move(*matching->named));
    return matches;
  }
  for (const auto& [host_name, names] : matching->table->entries()) {
    if (!matches_83(matching->pattern, names.dos_name)) continue;
    bool still_there = false;
    DosEntry entry = existing_entry(names.dos_name, matching->folder / host_name, &still_there);
    if (still_there) matches.push_back(std::move(entry));
  }
  return matches;
}

Result<std::vector<std::string>> DosFileSystem::match_names(std::string_view dos_pattern) {
  Result<Matching> matching = this->matching(dos_pattern);
  if (!matching) return matching.error();
  std::vector<std::string> names;
  if (matching->table == nullptr) {
    if (matching->named) names.push_back(std::move(matching->named->dos_name));
    return names;
  }
  // The table was made of the folder as it is now, or was kept because the folder has not
  // changed since: every entry in it is there, as the look of match() would find.
  for (const auto& [host_name, entry] : matching->table->entries()) {
    if (matches_83(matching->pattern, entry.dos_name)) names.push_back(entry.dos_name);
  }
  return names;
}

Result<int> DosFileSystem::open(const DosEntry& entry, OpenFlags flags, struct stat* opened) {
  int mode = access_mode(flags.access) | O_CLOEXEC | O_NOCTTY | (flags.append ? O_APPEND : 0);
  if (entry.is_device) {
    int fd = ::open(entry.host_path.c_str(), mode);
    if (fd < 0) return dos_error_from_errno(errno);
    return fd;
  }
  if (entry.is_directory) return DosError::PathFileAccessError;
  bool writes = flags.access != Access::Read || flags.truncate;

  if (!entry.exists) {
    if (!flags.create) return missing_error(entry.host_path);
    fs::path folder = entry.host_path.parent_path();
    bool in_step = folders_->before_change(folder);
    int fd = ::open(entry.host_path.c_str(), mode | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      folders_->created(folder, {entry.host_path.filename().string(), false}, in_step);
      return fd;
    }
    int error = errno;
    if (error == ENOENT) return DosError::PathNotFound;
    // A directory that can take no further entry is a full directory, as on DOS.
    if (error == ENOSPC || error == EDQUOT) return DosError::TooManyFiles;
    if (error != EEXIST) return dos_error_from_errno(error);
    // It appeared in the meantime: open it as an existing file.
  }

  // O_NONBLOCK so that a FIFO cannot hang the open; it is refused below. A write never goes
  // through a symbolic link, whatever it points to: a dangling one would create its target.
  int fd = ::open(entry.host_path.c_str(), mode | O_NONBLOCK | (writes ? O_NOFOLLOW : 0));
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) return missing_error(entry.host_path);
    if (error == ELOOP && writes) return DosError::PathFileAccessError;
    return dos_error_from_errno(error);
  }
  struct stat st {};
  DosError refusal = DosError::None;
  // An empty file is not emptied again: ext4 writes a file out to disk at its close once it
  // was truncated, as it would a file rewritten in place.
  if (fstat(fd, &st) != 0) {
    refusal = dos_error_from_errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = DosError::PathFileAccessError;
  } else if (writes && (st.st_mode & kWriteBits) == 0) {
    refusal = DosError::PathFileAccessError;
  } else if (flags.sole_name && st.st_nlink > 1) {
    refusal = DosError::PathFileAccessError;
  } else if (fcntl(fd, F_SETFL, mode) != 0) {  // the flags it was opened with, blocking again
    refusal = dos_error_from_errno(errno);
  } else if (flags.truncate && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    refusal = dos_error_from_errno(errno);
  }
  if (refusal != DosError::None) {
    ::close(fd);
    return refusal;
  }
  if (opened != nullptr) {
    *opened = st;
    if (flags.truncate) opened->st_size = 0;
  }
  return fd;
}

DosError DosFileSystem::remove(const DosEntry& entry) {
  if (entry.is_device || (entry.is_directory && !entry.is_link)) {
    return DosError::PathFileAccessError;
  }
  if (!entry.exists) return missing_error(entry.host_path);
  // The name itself goes: a symbolic link is removed, never what it points to.
  struct stat st {};
  if (lstat(entry.host_path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return DosError::PathFileAccessError;
    if (S_ISREG(st.st_mode) && (st.st_mode & kWriteBits) == 0) {
      return DosError::PathFileAccessError;
    }
  }
  fs::path folder = entry.host_path.parent_path();
  bool in_step = folders_->before_change(folder);
  if (unlink(entry.host_path.c_str()) != 0) {
    int error = errno;
    if (error == ENOENT) return missing_error(entry.host_path);
    return dos_error_from_errno(error);
  }
  folders_->removed(folder, entry.host_path.filename().string(), in_step);
  pins_.erase(pin_key(folder, entry.dos_name));
  return DosError::None;
}

namespace {

mode_t with_read_only(mode_t mode, bool read_only) {
  mode &= 07777;
  return read_only ? (mode & ~kWriteBits) : (mode | S_IWUSR);
}

}  // namespace

DosError DosFileSystem::set_read_only(const DosEntry& entry, bool read_only) {
  if (entry.is_device) return DosError::PathFileAccessError;
  if (!entry.exists) return missing_error(entry.host_path);
  // A plain file already as asked when it was looked at a moment ago (every run clears the
  // attribute of every upload): nothing is changed, so nothing need be opened to make sure
  // that a change goes to that file. Anything else is looked at again below.
  if (is_plain_file(entry) && S_ISREG(entry.mode) &&
      with_read_only(entry.mode, read_only) == (entry.mode & 07777)) {
    return DosError::None;
  }
  struct stat st {};
  if (lstat(entry.host_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return missing_error(entry.host_path);
    return dos_error_from_errno(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return DosError::PathFileAccessError;

  // The mode is changed through a descriptor opened without following a link, so a link or
  // a second name put in place after the look above cannot carry the change elsewhere. A file
  // that this process may not read is reached through a path-only descriptor.
  const char* path = entry.host_path.c_str();
  bool path_only = false;
  UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() && errno == EACCES) {
    path_only = true;
    fd.reset(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) {
    int error = errno;
    if (error == ENOENT) return missing_error(entry.host_path);
    if (error == ELOOP || error == ENXIO) return DosError::PathFileAccessError;
    return dos_error_from_errno(error);
  }
  if (fstat(fd.get(), &st) != 0) return dos_error_from_errno(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return DosError::PathFileAccessError;

  mode_t mode = with_read_only(st.st_mode, read_only);
  // Unchanged files are left alone.
  if (mode == (st.st_mode & 07777)) return DosError::None;
  // A path-only descriptor takes no fchmod; its /proc name is the same file, not a path.
  int done = path_only ? ::chmod(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), mode)
                       : ::fchmod(fd.get(), mode);
  if (done != 0) return dos_error_from_errno(errno);
  return DosError::None;
}

}  // namespace host
