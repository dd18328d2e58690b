#pragma once
// DOS names over host folders: the one place where a DOS path becomes a host path.
//
// Every host entry has one 8.3 DOS name in its folder (its own name when that is a plain 8.3
// name, else an alias BASE~N.EXT; the rule is in folder_names.h); names beginning with "."
// are hidden: no DOS name reaches them and no pattern lists them. The program and every
// command link this, so a DOS name means the same file to all of them.
//
// Finding a component: the entry whose DOS name it is; failing that, the entry whose
// converted host name equals the component before its 8.3 truncation ("MY DIR" finds "My
// Dir"). Both compare upper case by the program's rule. A name that finds nothing is created
// under its 8.3 form, upper case, written in UTF-8.
//
// Devices. A last component whose base is a device name is that device, with any extension
// and in any folder that exists (so "DIR\NUL" tells whether DIR exists, as on DOS):
//   NUL                                 /dev/null
//   CON                                 /dev/tty, the terminal (68 when there is none)
//   PRN, AUX, COM1-COM4, LPT1-LPT3,     /dev/null: they exist, and what is written to them
//   CLOCK$                              goes nowhere
// Devices never appear in listings and cannot be deleted (75).
//
// Read-only: a regular file whose mode has no write bit at all. This layer refuses to open it
// for writing and to delete it (75) even when the process could, as root can.
//
// Links: what is read may be reached through a symbolic link; what is written or has its mode
// changed never is (75), so no DOS name can change a file outside the drives. Folders on the
// way are followed as they are.
//
// Pinned names (pinned_names.h): a name pinned to a file finds that file, without a look at its
// folder, while a file of that host name is there; only a name given in its 8.3 form does.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/dos/drive_map.h"
#include "host/dos/folder_names.h"
#include "host/dos/pinned_names.h"
#include "host/system/result.h"
#include "host/system/synced_file.h"

namespace host {

struct DosEntry {
  std::string dos_name;              // 8.3 name in its folder (code page 850, upper case)
  std::filesystem::path host_path;   // where it is, or where a create puts it
  bool exists = false;               // false: nothing there yet; a create makes it
  bool is_directory = false;
  bool read_only = false;            // a file mode without any write bit
  bool is_device = false;            // NUL, CON, ...: host_path is the device
  bool is_link = false;              // a symbolic link, dangling or not, to a file or a folder
  bool is_regular = false;           // a regular file itself (not through a link)
  std::uint64_t hard_links = 0;      // names the file has in all (a regular file's link count)
  // The entry's own file mode (type and permission bits, never a link's target's) as the look
  // that found it saw it a moment ago; 0 when nothing was looked at.
  std::uint32_t mode = 0;
  // A regular file's device, inode and birth as the same look saw them, when it is no link and
  // has no other name (host::plain_file_identity); nothing for anything else.
  std::optional<FileIdentity> identity = std::nullopt;
};

struct NameLook;  // a name's own look (no link followed), in the source

// A file that belongs to its folder alone: a regular file, no symbolic link, and no other name
// anywhere. Only such a file may be changed on an uploader's behalf.
inline bool is_plain_file(const DosEntry& entry) {
  return entry.exists && entry.is_regular && !entry.is_link && !entry.is_device &&
         entry.hard_links == 1;
}

enum class Access { Read, Write, ReadWrite };

struct OpenFlags {
  Access access = Access::Read;
  bool create = false;    // create a missing file, empty, with the normal attribute
  bool truncate = false;  // empty an existing file
  bool append = false;    // writes go to the end
  bool sole_name = false; // refuse (75) a file that has another name, before anything changes
};

class DosFileSystem {
 public:
  // Relative names resolve against `working_directory` when it lies on the current drive.
  DosFileSystem(DriveMap drives, std::filesystem::path working_directory,
                std::vector<PinnedName> pins = {});
  // DOS_DRIVES, the process's working directory and, for a command that a run started,
  // DOS_PINNED_NAMES.
  enum class Pins { Ignore, FromEnvironment };
  static DosFileSystem from_environment(Pins pins = Pins::FromEnvironment);
  // Two file systems sharing tables would be made by for_line only, knowingly.
  DosFileSystem(DosFileSystem&&) = default;
  DosFileSystem& operator=(DosFileSystem&&) = default;
  DosFileSystem(const DosFileSystem&) = delete;
  DosFileSystem& operator=(const DosFileSystem&) = delete;

  // The file system that a command line run in this program's own process sees: the same
  // drives, its own working directory and pins, and this one's folder tables, shared. The line
  // finds each folder as the program last read it, and the program finds the files that the
  // line created or removed in its tables without reading the folder again; a folder that
  // anyone else changed is read again, as always. The working directory is placed on its drive
  // again only when it is not this one's.
  DosFileSystem for_line(const std::filesystem::path& working_directory,
                         std::vector<PinnedName> pins) const;

  const DriveMap& drives() const { return drives_; }
  char current_drive() const;
  // The host folder of a drive's current directory: the working directory on the current
  // drive, the root on any other; nothing when the drive does not exist.
  std::optional<std::filesystem::path> current_folder(char drive) const;

  // The entry that a name (not a pattern) names. Errors: 52 empty name, 64 a name that breaks
  // the name rules or is a pattern, 68 no such drive, 76 a folder on the way does not exist.
  Result<DosEntry> locate(std::string_view dos_name);

  // The entries that a name or pattern matches in its folder, folders included, hidden entries
  // never, in the folder's listing order. No match is an empty list; a missing folder is 76.
  // Patterns match DOS names as DOS does (dos_name.h: "*" is "*." and "*.*" is everything);
  // a name that is no pattern matches what it names when that exists, a device included.
  Result<std::vector<DosEntry>> match(std::string_view dos_pattern);
  // The DOS names that match() would give, in the same order and with the same errors, taken
  // from the folder's name table (read again when the folder changed, as always) without a
  // look at each entry: for what needs only the names (a listing, whether anything matches).
  Result<std::vector<std::string>> match_names(std::string_view dos_pattern);

  // A file descriptor for an entry (O_CLOEXEC). Writes to a read-only file are refused (75)
  // whoever runs the program, and so is anything but a regular file or a device (a folder, a
  // FIFO that would hang the open). An open that may write (write access or `truncate`) never
  // follows a symbolic link in the last place of the name: a link there, dangling or not, is
  // 75. Reads follow links. A missing entry is 53 unless `create`; a create in a folder that
  // can take no further entry is 67. A create or delete updates the folder's name table.
  // `opened`, when given, gets the open file's fstat when this took one (an existing file that
  // is not a device) and is left as it was otherwise.
  Result<int> open(const DosEntry& entry, OpenFlags flags, struct stat* opened = nullptr);
  // 75 for a read-only file, a folder or a device. A symbolic link is removed itself, whatever
  // it points to.
  DosError remove(const DosEntry& entry);
  // +r removes every write bit, -r adds the owner's. Plain files only: a symbolic link (to
  // anything), a file with more than one name and anything but a regular file are 75, left as
  // they are, and so are the link's target and the file's other names. A plain file whose
  // look (entry.mode) shows it already as asked is left alone without being opened.
  DosError set_read_only(const DosEntry& entry, bool read_only);

  // Pins every file of the folder that `dos_folder` names to its DOS name of now. Errors as
  // locate's, and 76 when the name is no folder.
  DosError pin_folder(std::string_view dos_folder);
  // Whether a name is pinned to the file at `host_path` (a run's archive in hand).
  bool is_pinned(const std::filesystem::path& host_path) const;
  // The archives in hand that a run handed over with their identity (pinned_names.h), kept
  // whether or not their files are still there.
  const std::vector<PinnedName>& handed_over() const { return handed_over_; }

  // How many times a folder was read into a name table, and a way to drop every kept table:
  // for checks of the cache and for callers that know folders changed wholesale.
  std::size_t name_table_reads() const { return folders_->reads(); }
  void forget_name_tables() { folders_->clear(); }

 private:
  struct Step;
  struct Resolved;
  struct Found;
  // What a pattern matches: the folder's table and the pattern, or for a name that is no
  // pattern, the entry it names when that exists (table null).
  struct Matching {
    std::filesystem::path folder;
    const FolderNames* table = nullptr;
    std::string pattern;
    std::optional<DosEntry> named;
  };
  Result<Matching> matching(std::string_view dos_pattern);
  DosFileSystem(DriveMap drives, std::filesystem::path working_directory, char current_drive,
                std::filesystem::path current_directory, std::shared_ptr<FolderCache> folders);
  Result<Resolved> resolve(std::string_view dos_name, bool allow_pattern) const;
  const std::filesystem::path& working_folder();  // the current drive's current folder
  // `look`: whether to make sure that the folder is there (one stat).
  std::optional<std::filesystem::path> walk_plain(const Resolved& resolved, std::size_t steps,
                                                  bool look = true);
  Result<std::filesystem::path> walk(const Resolved& resolved, std::size_t steps);
  Result<std::optional<Found>> find(const std::filesystem::path& folder,
                                    const std::string& name, const std::string& full);
  Result<DosEntry> locate(const Resolved& resolved);
  void pin(const std::filesystem::path& folder, const std::string& dos_name,
           const std::string& host_name);
  // The host name pinned to a DOS name, while a file of that name is there (its look to
  // `named`, when given).
  const std::string* pinned(const std::filesystem::path& folder, const std::string& dos_name,
                            NameLook* named = nullptr);

  DriveMap drives_;
  std::filesystem::path working_directory_;  // as given
  char current_drive_ = 'C';
  std::filesystem::path current_directory_;  // below the current drive's root
  std::filesystem::path working_folder_;     // its host folder, once asked for
  // Each folder's DOS name table, kept until the folder changes; shared with for_line's.
  std::shared_ptr<FolderCache> folders_;
  // Host names of pinned files by folder and DOS name ("FOLDER\0NAME").
  std::unordered_map<std::string, std::string> pins_;
  std::vector<PinnedName> handed_over_;
};

}  // namespace host
