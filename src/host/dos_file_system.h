#pragma once
// DOS names over host folders: the one place where a DOS path becomes a host path.
//
// Every host entry has one 8.3 DOS name in its folder (its own name when that is a plain 8.3
// name, else an alias BASE~N.EXT); names beginning with "." are hidden. The program and every
// command link this, so a DOS name means the same file to all of them.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/drive_map.h"
#include "host/result.h"

namespace host {

struct DosEntry {
  std::string dos_name;              // 8.3 name in its folder (code page 850, upper case)
  std::filesystem::path host_path;   // where it is, or where a create puts it
  bool exists = false;               // false: nothing there yet; a create makes it
  bool is_directory = false;
  bool read_only = false;            // a file mode without any write bit
  bool is_device = false;            // NUL, CON, ...: host_path is the device
};

enum class Access { Read, Write, ReadWrite };

struct OpenFlags {
  Access access = Access::Read;
  bool create = false;    // create a missing file, empty, with the normal attribute
  bool truncate = false;  // empty an existing file
  bool append = false;    // writes go to the end
};

class DosFileSystem {
 public:
  // Relative names resolve against `working_directory` when it lies on the current drive.
  DosFileSystem(DriveMap drives, std::filesystem::path working_directory);
  // DOS_DRIVES and the process's working directory.
  static DosFileSystem from_environment();

  const DriveMap& drives() const { return drives_; }
  char current_drive() const;

  // The entry that a name (not a pattern) names. Errors: 52 empty name, 64 a name that breaks
  // the name rules or is a pattern, 68 no such drive, 76 a folder on the way does not exist.
  Result<DosEntry> locate(std::string_view dos_name);

  // The entries that a name or pattern matches in its folder, folders included, hidden entries
  // never, in the folder's listing order. No match is an empty list; a missing folder is 76.
  Result<std::vector<DosEntry>> match(std::string_view dos_pattern);

  // A file descriptor for an entry (O_CLOEXEC). Writes to a read-only file are refused (75)
  // whoever runs the program; a create or delete updates the folder's name table.
  Result<int> open(const DosEntry& entry, OpenFlags flags);
  DosError remove(const DosEntry& entry);                    // 75 for a read-only file
  DosError set_read_only(const DosEntry& entry, bool read_only);

 private:
  DriveMap drives_;
  std::filesystem::path working_directory_;
  struct FolderNames;  // a folder's DOS name table, kept until the folder changes
  std::map<std::filesystem::path, std::shared_ptr<FolderNames>> folders_;
};

}  // namespace host
