#pragma once
#include <sys/stat.h>

// The program's open files: byte-access files and text files read item by item.
// Every failure throws a RunError with its DOS error number.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/dos/dos_file_system.h"

namespace io {

class Files;

// A file read and written one byte at a 1-based position; nothing is buffered between calls.
// A handle whose file was closed (by close() or Files::close_all()) raises 52 when used.
class ByteFile {
 public:
  ByteFile() = default;
  int64_t size() const;
  uint8_t read_at(int64_t position) const;     // 63 below 1; 0 at or past the end
  // `count` bytes from `position` on, in one read; zero bytes at and past the end.
  std::string read_at(int64_t position, std::size_t count) const;
  void write_at(int64_t position, uint8_t byte);  // 63 below 1; 61 disk full (file closed)
  // `bytes` from `position` on, in one write where the system takes it whole.
  void write_at(int64_t position, std::string_view bytes);
  void close();                                // closing a closed file does nothing
  bool is_open() const;
  // Whether the open file is the file of that identity (its device and inode) and had no other
  // name when it was opened.
  bool is_sole(const host::FileIdentity& identity) const;

 private:
  friend class Files;
  ByteFile(Files* files, int slot) : files_(files), slot_(slot) {}
  Files* files_ = nullptr;
  int slot_ = -1;
};

// A text file read sequentially as items; CR ends a line and Ctrl-Z ends the data.
class TextFile {
 public:
  TextFile() = default;
  bool at_end();             // the physical end, or a Ctrl-Z next
  std::string read_item();   // 62 past the end of the data, 5 for an item over 32,767 bytes
  void close();
  bool is_open() const;

 private:
  friend class Files;
  TextFile(Files* files, int slot) : files_(files), slot_(slot) {}
  Files* files_ = nullptr;
  int slot_ = -1;
};

class Files {
 public:
  explicit Files(host::DosFileSystem& dos);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Every open raises 52 for an empty name, 64 for a name that breaks the name rules (a
  // pattern included), 68 for a drive that does not exist, 76 for a missing folder, 75 for a
  // folder or a file that cannot be opened, 67 when no handle is left.
  //
  // Opens for reading and writing, creating a missing file empty first; falls back to writing
  // only, then reading only (a read-only file opens; its first write raises 75).
  ByteFile open_byte_access(std::string_view dos_name);
  // Opens an existing file with the same fallbacks, but never creates one: 53 when the file is
  // missing, 76 when its folder is.
  ByteFile open_existing(std::string_view dos_name);
  // The same for an entry just located, which spares a second look at its folder.
  ByteFile open_existing(const host::DosEntry& entry);
  // Opens an existing file for reading item by item: 53 when missing, 76 when its folder is.
  TextFile open_for_reading(std::string_view dos_name);

  // Deletes every ordinary or read-only file that a name or pattern matches: 53 for no match
  // (also when the folder is missing), 55 for a file held open here, 75 when refused.
  void remove(std::string_view dos_name_or_pattern);
  void close_all();

  // Looking at names, for the layers above: nothing here opens or changes a file.
  //
  // What locating a name gives: None, or 52 for an empty name, 64 for one that breaks the name
  // rules (a pattern included), 68 for a drive that does not exist, 76 for a missing folder.
  host::DosError name_error(std::string_view dos_name);
  void check_name(std::string_view dos_name);  // raises name_error's run error
  // The entry that a name locates, there or not yet; nothing when it cannot be located.
  std::optional<host::DosEntry> locate(std::string_view dos_name);
  // Whether a name locates an existing file: no folder, no device.
  bool has_file(std::string_view dos_name);
  // Whether a name or pattern matches any entry, folders included; false too when its folder
  // cannot be read.
  bool matches_any(std::string_view dos_pattern);
  // Raises 64 unless `dos_path` is one word of a command line (is_command_word) that keeps the
  // name rules with `then` (a name or a pattern) after it, ".." above a root included. A missing
  // drive or folder is not looked for here: it is for the commands to find.
  void check_command_path(std::string_view dos_path, std::string_view then = {});

  // Pins every file of a folder to its DOS name of now (host/dos/pinned_names.h). Errors as
  // name_error's, and 76 when the name is no folder; nothing is pinned then.
  host::DosError pin_folder(std::string_view dos_folder);
  // The host folder of the current directory, where relative names live ("." when the current
  // drive is gone from the map, which a run refuses before it starts).
  std::filesystem::path working_folder() const;

  // Opens an existing regular file for reading only, for a look that must change nothing: 53
  // when it is missing, 76 when its folder is, 75 for a folder or a device.
  ByteFile open_read_only(std::string_view dos_name);
  ByteFile open_read_only(const host::DosEntry& entry);
  // Deletes a file of the run's own making, read-only or not, and never raises: for the end of
  // a run, which must not fail on the way out. False when a file is still there.
  bool discard(std::string_view dos_name) noexcept;

 private:
  friend class ByteFile;
  friend class TextFile;
  struct Slot;
  // `opened`: the file's fstat when the open took one (st_mode 0: it did not).
  int add_slot(int fd, bool text, bool readable, bool writable, const struct stat* opened = nullptr);
  ByteFile open_with_fallbacks(const host::DosEntry& entry);
  Slot& slot(int id, bool text) const;  // 52 when the file was closed
  void close(int id);
  bool held_open(const std::filesystem::path& host_path) const;

  host::DosFileSystem& dos_;
  // By handle number; numbers are never used twice, so a stale handle cannot reach a file
  // opened later.
  std::map<int, std::unique_ptr<Slot>> slots_;
  int next_slot_ = 0;
};

}  // namespace io
