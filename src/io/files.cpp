/*
 * Opens, reads, writes and removes files by DOS name, keeping each open one in a slot under a
 * numeric id. An opening call locates the name, has the DOS file system open it, and registers the
 * descriptor through add_slot. The ByteFile or TextFile it returns holds only a pointer to Files
 * and the id, so Files must outlive its handles. Reads and writes look the slot up again each
 * time, so a closed handle raises an error instead of reaching a stale descriptor. Errors of
 * opening, reading and writing are thrown as RunError.
 */
#include "io/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "io/file_names.h"
#include "io/items.h"
#include "io/run_error.h"

namespace io {

using host::DosError;

namespace {

constexpr int kCtrlZ = 26;
constexpr std::size_t kTextBuffer = 4096;

// Being noreturn, it may end a function that returns a value, as in open_with_fallbacks.
[[noreturn]] void raise(DosError code) { throw RunError(code); }

template <class T>
T take(host::Result<T> result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

// A used-up quota and a file grown past its size limit count as a full disk too.
bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

// One open file. Text files read through a buffer of their own and stop for good at the
// first Ctrl-Z; byte-access files keep nothing between calls.
struct Files::Slot : ItemSource {
  int fd = -1;
  // Fixed at opening; slot() refuses a text id to a ByteFile and a byte id to a TextFile.
  bool text = false;
  bool readable = false;
  bool writable = false;
  // Device and inode together name the file itself, so held_open recognises it under another path.
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;  // the file's names when it was opened

  std::vector<char> buffer;
  // The bytes from `pos` up to `length` are read but not yet taken; when the two are equal, peek
  // has to refill.
  std::size_t pos = 0;
  std::size_t length = 0;
  // Once set it stays set: peek gives -1 without reading again, even if the file grows.
  bool data_ended = false;

  // Shows the next byte without using it up. The cast to unsigned char keeps byte 0xFF as 255,
  // apart from the -1 that marks the end.
  int peek() override {
    if (data_ended) return -1;
    if (pos == length && !fill()) return -1;
    int c = static_cast<unsigned char>(buffer[pos]);
    if (c == kCtrlZ) {
      data_ended = true;
      return -1;
    }
    return c;
  }
  // Valid only after a peek that returned a byte; it checks nothing itself and would otherwise
  // move `pos` past `length`.
  void take() override { ++pos; }

  // Overwrites the buffer from its start, so it may run only when no byte is left unread.
  bool fill() {
    ssize_t n;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) raise(host::dos_error_from_errno(errno));
    pos = 0;
    length = static_cast<std::size_t>(n);
    if (n == 0) data_ended = true;
    return n > 0;
  }
};

Files::Files(host::DosFileSystem& dos) : dos_(dos) {}

Files::~Files() { close_all(); }

// Takes over `fd`, which from here on is closed through close or close_all.
int Files::add_slot(int fd, bool text, bool readable, bool writable, const struct stat* opened) {
  auto slot = std::make_unique<Slot>();
  slot->fd = fd;
  slot->text = text;
  slot->readable = readable;
  slot->writable = writable;
  struct stat st {};
  // A real file has type bits in its mode, so a zero st_mode means that the open did not fill the
  // structure in, and fstat is asked instead.
  if (opened != nullptr && opened->st_mode != 0) {
    slot->device = opened->st_dev;
    slot->inode = opened->st_ino;
    slot->links = opened->st_nlink;
  } else if (fstat(fd, &st) == 0) {
    slot->device = st.st_dev;
    slot->inode = st.st_ino;
    slot->links = st.st_nlink;
  }
  if (text) slot->buffer.resize(kTextBuffer);
  // Ids count up and are not handed out again when a slot closes, so an old handle cannot reach a
  // newer file.
  int id = next_slot_++;
  slots_.emplace(id, std::move(slot));
  return id;
}

Files::Slot& Files::slot(int id, bool text) const {
  auto it = slots_.find(id);
  if (it == slots_.end() || it->second->text != text) raise(DosError::BadFileNameOrNumber);
  return *it->second;
}

// An id no longer in the table is ignored, so closing a handle twice is harmless, also after
// write_at closed the slot on a full disk.
void Files::close(int id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  ::close(it->second->fd);
  slots_.erase(it);
}

void Files::close_all() {
  for (auto& [id, slot] : slots_) ::close(slot->fd);
  slots_.clear();
}

// stat follows links, so a path that leads to an open file through a link counts as held.
bool Files::held_open(const std::filesystem::path& host_path) const {
  struct stat st {};
  if (stat(host_path.c_str(), &st) != 0) return false;
  for (const auto& [id, slot] : slots_) {
    if (slot->device == st.st_dev && slot->inode == st.st_ino) return true;
  }
  return false;
}

ByteFile Files::open_byte_access(std::string_view dos_name) {
  host::DosEntry entry = take(dos_.locate(dos_name));
  if (entry.is_directory) raise(DosError::PathFileAccessError);
  if (!entry.exists) {
    // No stat result is asked for here, so add_slot takes the identity from the descriptor.
    int fd = take(dos_.open(entry, {.access = host::Access::ReadWrite, .create = true}));
    return ByteFile(this, add_slot(fd, false, true, true));
  }
  return open_with_fallbacks(entry);
}

ByteFile Files::open_existing(std::string_view dos_name) {
  return open_existing(take(dos_.locate(dos_name)));
}

ByteFile Files::open_existing(const host::DosEntry& entry) {
  if (!entry.exists) raise(DosError::FileNotFound);
  if (entry.is_directory) raise(DosError::PathFileAccessError);
  return open_with_fallbacks(entry);
}

ByteFile Files::open_with_fallbacks(const host::DosEntry& entry) {
  // Reading and writing, else writing only, else reading only: the first that is allowed.
  struct Mode {
    host::Access access;
    bool readable, writable;
  };
  constexpr Mode kModes[] = {{host::Access::ReadWrite, true, true},
                             {host::Access::Write, false, true},
                             {host::Access::Read, true, false}};
  DosError refusal = DosError::None;
  // If ReadWrite and Write are refused for lack of access but Read succeeds, the slot is readable
  // only, and a later write_at raises PathFileAccessError.
  for (const Mode& mode : kModes) {
    struct stat opened {};
    host::Result<int> fd = dos_.open(entry, {.access = mode.access}, &opened);
    if (fd) return ByteFile(this, add_slot(*fd, false, mode.readable, mode.writable, &opened));
    refusal = fd.error();
    // Only a refusal of access is worth another mode; any other error ends the tries and is the
    // one raised.
    if (refusal != DosError::PathFileAccessError && refusal != DosError::PermissionDenied) break;
  }
  raise(refusal);
}

TextFile Files::open_for_reading(std::string_view dos_name) {
  host::DosEntry entry = take(dos_.locate(dos_name));
  if (!entry.exists) raise(DosError::FileNotFound);
  if (entry.is_directory) raise(DosError::PathFileAccessError);
  struct stat opened {};
  int fd = take(dos_.open(entry, {.access = host::Access::Read}, &opened));
  return TextFile(this, add_slot(fd, true, true, false, &opened));
}

void Files::remove(std::string_view dos_name_or_pattern) {
  host::Result<std::vector<host::DosEntry>> matches = dos_.match(dos_name_or_pattern);
  // With no folder there is no match: 53, as for a folder without the file.
  if (!matches && matches.error() == DosError::PathNotFound) raise(DosError::FileNotFound);
  std::vector<host::DosEntry> files;
  for (host::DosEntry& entry : take(std::move(matches))) {
    if (!entry.is_directory && !entry.is_device) files.push_back(std::move(entry));
  }
  if (files.empty()) raise(DosError::FileNotFound);
  // Matches go one at a time: when a later one is held open, those before it are already removed.
  for (const host::DosEntry& entry : files) {
    if (held_open(entry.host_path)) raise(DosError::FileAlreadyOpen);
    raise_if(dos_.remove(entry));
  }
}

// Gives None for a name that can be located, whether or not a file is there.
host::DosError Files::name_error(std::string_view dos_name) {
  return dos_.locate(dos_name).error();
}

void Files::check_name(std::string_view dos_name) { raise_if(name_error(dos_name)); }

std::optional<host::DosEntry> Files::locate(std::string_view dos_name) {
  host::Result<host::DosEntry> entry = dos_.locate(dos_name);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

bool Files::has_file(std::string_view dos_name) {
  host::Result<host::DosEntry> entry = dos_.locate(dos_name);
  return entry && entry->exists && !entry->is_directory && !entry->is_device;
}

// Unlike remove, this does not filter out directories and devices.
bool Files::matches_any(std::string_view dos_pattern) {
  host::Result<std::vector<host::DosEntry>> matches = dos_.match(dos_pattern);
  return matches && !matches->empty();
}

// `then` is what the command line adds to the path, such as a pattern. The path alone must pass
// is_command_word, as a pattern would be refused there; the joined text is then checked as a name,
// or as a pattern when `then` is not empty.
void Files::check_command_path(std::string_view dos_path, std::string_view then) {
  if (!is_command_word(dos_path)) raise(DosError::BadFileName);
  std::string whole = std::string(dos_path) + std::string(then);
  DosError error = then.empty() ? name_error(whole) : dos_.match_names(whole).error();
  // Only a malformed name is raised; other errors, such as a missing folder, pass.
  if (error == DosError::BadFileName) raise(error);
}

DosError Files::pin_folder(std::string_view dos_folder) { return dos_.pin_folder(dos_folder); }

std::filesystem::path Files::working_folder() const {
  return dos_.current_folder(dos_.current_drive()).value_or(".");
}

ByteFile Files::open_read_only(std::string_view dos_name) {
  return open_read_only(take(dos_.locate(dos_name)));
}

// Refuses devices as well, which open_existing lets through.
ByteFile Files::open_read_only(const host::DosEntry& entry) {
  if (!entry.exists) raise(DosError::FileNotFound);
  if (entry.is_directory || entry.is_device) raise(DosError::PathFileAccessError);
  struct stat opened {};
  int fd = take(dos_.open(entry, {.access = host::Access::Read}, &opened));
  return ByteFile(this, add_slot(fd, false, true, false, &opened));
}

// True means that no such file remains to be removed, so a name that cannot be located or that
// names a directory or device also gives true.
bool Files::discard(std::string_view dos_name) noexcept {
  try {
    host::Result<host::DosEntry> entry = dos_.locate(dos_name);
    if (!entry || !entry->exists || entry->is_directory || entry->is_device) return true;
    // A read-only mark on a file of ours is taken off first; should that fail, remove says so.
    if (entry->read_only) (void)dos_.set_read_only(*entry, false);
    return dos_.remove(*entry) == DosError::None;
  } catch (...) {
    return false;  // out of memory on the way out: the file may be left
  }
}

int64_t ByteFile::size() const {
  if (files_ == nullptr) raise(DosError::BadFileNameOrNumber);
  Files::Slot& slot = files_->slot(slot_, false);
  struct stat st {};
  if (fstat(slot.fd, &st) != 0) raise(host::dos_error_from_errno(errno));
  return static_cast<int64_t>(st.st_size);
}

bool ByteFile::is_sole(const host::FileIdentity& identity) const {
  if (files_ == nullptr) return false;
  const Files::Slot& slot = files_->slot(slot_, false);
  // The link count is the one seen at opening; names added or removed since do not show.
  return slot.device == identity.device && slot.inode == identity.inode && slot.links == 1;
}

uint8_t ByteFile::read_at(int64_t position) const {
  return static_cast<uint8_t>(read_at(position, 1)[0]);
}

// Positions count from 1. In a 10-byte file, position 9 with count 4 reads from offset 8 and gives
// two bytes of data and two zero bytes.
std::string ByteFile::read_at(int64_t position, std::size_t count) const {
  if (position < 1) raise(DosError::BadRecordNumber);
  if (files_ == nullptr) raise(DosError::BadFileNameOrNumber);
  Files::Slot& slot = files_->slot(slot_, false);
  if (!slot.readable) raise(DosError::PathFileAccessError);
  std::string bytes(count, '\0');  // what lies past the end reads as zero bytes
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(slot.fd, bytes.data() + done, count - done,
                        static_cast<off_t>(position - 1 + static_cast<int64_t>(done)));
    // Pipes and some devices have no offsets; there the bytes come in order and the position is
    // ignored. The checks below then judge the errno of this read.
    if (n < 0 && errno == ESPIPE) n = ::read(slot.fd, bytes.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise(host::dos_error_from_errno(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

void ByteFile::write_at(int64_t position, uint8_t byte) {
  write_at(position, std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

void ByteFile::write_at(int64_t position, std::string_view bytes) {
  if (position < 1) raise(DosError::BadRecordNumber);
  if (files_ == nullptr) raise(DosError::BadFileNameOrNumber);
  Files::Slot& slot = files_->slot(slot_, false);
  if (!slot.writable) raise(DosError::PathFileAccessError);
  // A short write goes on from where it stopped: at position 5 with 3 bytes done, the next offset
  // is 7.
  for (size_t done = 0; done < bytes.size();) {
    std::string_view rest = bytes.substr(done);
    auto at = static_cast<off_t>(position - 1 + static_cast<int64_t>(done));
    ssize_t n = ::pwrite(slot.fd, rest.data(), rest.size(), at);
    if (n < 0 && errno == ESPIPE) n = ::write(slot.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A write that takes nothing sets no errno, so it is treated as a full disk rather than tried
    // for ever.
    int error = n < 0 ? errno : ENOSPC;
    if (is_disk_full(error)) {
      // This destroys the slot that `slot` refers to, so nothing may use the reference afterwards;
      // is_open then gives false.
      files_->close(slot_);
      raise(DosError::DiskFull);
    }
    raise(error == EINVAL ? DosError::BadRecordNumber : host::dos_error_from_errno(error));
  }
}

void ByteFile::close() {
  if (files_ != nullptr) files_->close(slot_);
}

bool ByteFile::is_open() const { return files_ != nullptr && files_->slots_.contains(slot_); }

bool TextFile::at_end() {
  if (files_ == nullptr) raise(DosError::BadFileNameOrNumber);
  // May read from the file to find out, but uses up no byte; a Ctrl-Z counts as the end.
  return files_->slot(slot_, true).peek() == -1;
}

std::string TextFile::read_item() {
  if (files_ == nullptr) raise(DosError::BadFileNameOrNumber);
  // scan_item draws its bytes from the slot as an ItemSource, so the next call goes on where this
  // one stopped.
  std::optional<ScannedItem> item = scan_item(files_->slot(slot_, true));
  if (!item) raise(DosError::InputPastEndOfFile);
  return std::move(item->text);
}

void TextFile::close() {
  if (files_ != nullptr) files_->close(slot_);
}

bool TextFile::is_open() const { return files_ != nullptr && files_->slots_.contains(slot_); }

}  // namespace io
