#pragma once
// The DOS names of a host folder's entries, and the cache that keeps each folder's table until
// the folder changes.
//
// The naming rule. Each host name is converted to code page 850 (ASCII names as they are) and
// upper-cased by the program's rule; names beginning with "." are hidden and get no DOS name.
//  1. In byte order of host names, an entry whose converted name is a plain 8.3 name (see
//     is_plain_83), no device name, and not yet taken, gets that name.
//  2. Then, in byte order again, every other entry gets the alias BASE~N.EXT: BASE is the
//     first 6 characters of the converted name before its last "." (all of it when there is
//     none), EXT the first 3 after that ".", each character that may not stand in a plain 8.3
//     name replaced by "_"; N is the smallest number from 1 up that no entry has, and BASE is
//     cut further when "~N" needs more than 2 places, so the base stays within 8.
// Plain names are handed out first so that an alias never takes the name of a file that has it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/system/result.h"

namespace host {

struct HostEntry {
  std::string name;  // the host name, bytes as the folder holds them
  bool is_directory = false;
};

// A host name in code page 850, upper case: what DOS names are made from and compared with.
std::string converted_host_name(std::string_view host_name);

class FolderNames {
 public:
  struct Entry {
    std::string host_name;
    std::string dos_name;
    std::string converted;
    bool is_directory = false;
  };

  FolderNames() = default;
  explicit FolderNames(std::vector<HostEntry> entries);
  // The indexes point into the entries: moving keeps them, copying would not.
  FolderNames(FolderNames&&) = default;
  FolderNames& operator=(FolderNames&&) = default;
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;

  // The entry that has a DOS name, and the first entry (byte order) whose converted name is
  // `converted`. Both are looked up in constant time; arguments are upper case.
  const Entry* by_dos_name(const std::string& dos_name) const;
  const Entry* by_converted(const std::string& converted) const;

  // Every entry with a DOS name, in byte order of host names.
  const std::map<std::string, Entry>& entries() const { return entries_; }

  // A create or delete made through the layer, taken into the table in place when that
  // changes no other entry's name. False: the table no longer holds and must be read again.
  bool add(const HostEntry& entry);
  bool remove(const std::string& host_name);

  // Whether a folder's entries, as read again, give this table: the same visible entries (hidden
  // ones get no DOS name, so they may differ).
  bool made_of(const std::vector<HostEntry>& entries) const;

 private:
  struct Converted {
    const Entry* first = nullptr;  // first in byte order
    int count = 0;
  };
  void index(const Entry& entry);

  std::map<std::string, Entry> entries_;  // by host name: std::string orders bytes unsigned
  std::unordered_map<std::string, const Entry*> by_dos_name_;
  std::unordered_map<std::string, Converted> by_converted_;
};

// Reads the entries of a host folder (hidden ones included; "." and ".." not).
Result<std::vector<HostEntry>> read_host_folder(const std::filesystem::path& folder);

// The host name that owns `plain_name`, a plain 8.3 name without "~" in upper case, found in one
// pass over the folder without making its table: no alias holds such a name, so its owner is
// the first host name (byte order) that converts to it. Nothing when no host name does.
Result<std::optional<std::string>> owner_of_plain_name(const std::filesystem::path& folder,
                                                        std::string_view plain_name);

// The host name that owns `alias` (a DOS name with "~" in upper case) among `entries`, the
// whole of a folder, found as the folder's table would give it but made only of the entries
// whose aliases could take that name or push it to another entry: those with the same
// extension whose base begins as the alias does. Nothing when no entry has that name.
std::optional<std::string> owner_of_alias(std::vector<HostEntry> entries, std::string_view alias);

// The same over a folder on the host, in one pass without making its table.
Result<std::optional<std::string>> owner_of_alias(const std::filesystem::path& folder,
                                                  std::string_view alias);

// Each folder's table, read once and kept while the folder's identity and modification time
// (to the nanosecond) stay as they were. A table read less than a short while after the
// folder last changed is read again at its next use, because a change made within the same
// tick of the file system's clock leaves the time as it was: 50 ms on the file systems that
// take the kernel's clock, 2 s on any other. A folder read again that holds
// the same visible entries keeps its table: an archiver's hidden journal beside an archive
// changes the folder's time at every update, and making the table anew costs far more than
// reading the folder.
class FolderCache {
 public:
  // The table of `folder`, read again when the folder changed. Errors: 76 when the folder is
  // missing or not a folder, else the folder's errno as a DOS error.
  Result<const FolderNames*> names(const std::filesystem::path& folder);

  // Around a create or delete in `folder` made through the layer: before_change tells
  // whether the kept table was in step with the folder; after it, the table is updated in
  // place (when it was in step and the change allows it) or dropped.
  bool before_change(const std::filesystem::path& folder);
  void created(const std::filesystem::path& folder, const HostEntry& entry, bool was_in_step);
  void removed(const std::filesystem::path& folder, const std::string& host_name,
               bool was_in_step);

  // Whether a table of `folder` is kept, current or not; whether the folder has not changed
  // for long enough that a table made of it now would be trusted at its next use.
  bool has_table(const std::filesystem::path& folder) const;
  bool quiet(const std::filesystem::path& folder);

  // Whether `folder` has no table and has not been asked this before: one lookup of an alias
  // is cheaper without the table, several are not.
  bool first_alias_lookup(const std::filesystem::path& folder);

  void clear() {
    tables_.clear();
    alias_lookups_.clear();
  }
  // Whether names() would give the kept table without reading the folder again.
  bool holds_current(const std::filesystem::path& folder) const;
  // How many times a folder's table was made: checks of the cache use it.
  std::size_t reads() const { return reads_; }

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Table {
    FolderNames names;
    Stamp stamp;
    bool settled = false;
  };
  static Result<Stamp> stamp_of(const std::filesystem::path& folder);
  int64_t settle_ns(const std::filesystem::path& folder, dev_t device);
  void after_change(const std::filesystem::path& folder, bool in_place);

  std::map<std::filesystem::path, Table> tables_;
  std::set<std::filesystem::path> alias_lookups_;  // folders asked for an alias without a table
  std::map<dev_t, int64_t> settle_ns_;  // how long after a change a folder's time is trusted
  std::size_t reads_ = 0;
};

}  // namespace host
