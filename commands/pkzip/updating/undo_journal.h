#pragma once
// The undo journal of an update: before the first byte of an archive is overwritten, the bytes
// from the first changed position to the end, the old size and the old modification time are
// saved beside it, in a hidden file, and synced. It also tells what the update writes (the new
// size and the new bytes, most of them as old bytes that move), so that a journal found later
// is applied only to the archive it was made for, in a state that its update could have left:
// each byte old or new. A journal that is not complete was never relied on (nothing had been
// overwritten yet).
//
// File ".NAME.pkzip-undo" in the archive's folder, little-endian:
//   "PKZUNDO2", device (8), inode (8), old size (8), start (8), new size (8), mtime seconds (8),
//   nanoseconds (4), flags (4: 1 = the update keeps the date), segment count (8), literal size
//   (8), guard length (8), CRC-32 of the guard (4), 0 (4); per segment of the new bytes from
//   start on: length (8), where (8), kind (4: 0 = the literal bytes at `where` in the literal
//   bytes, 1 = the old bytes at file position `where`), 0 (4); the literal bytes; the old bytes
//   from start to old size; CRC-32 of all that (4); "DONE".
// The guard is the last 64 KiB (or fewer) before start, which the update leaves alone: a file
// that differs there is another file.
//
// When a run adds its copy it sets the comment at once: the add then leaves its journal in place,
// rewritten as a checked-state record (below), so that the comment's update neither reads every
// local record again nor makes the journal's name anew. Any other update removes its journal.
//   "PKZDONE2", device (8), inode (8), size (8), change time seconds (8), nanoseconds (4), 0 (4),
//   central directory offset (8), hash of the bytes from there to the end (8), CRC-32 of all
//   that (4).
// It undoes nothing: a look that only settles the archive removes it, silently.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "host/system/unique_fd.h"
#include "pkzip/format/failure.h"
#include "pkzip/updating/file_writer.h"

namespace pkzip {

// A stretch of the new bytes: written out, or old bytes that move down.
struct NewSegment {
  uint64_t length = 0;
  bool moved = false;  // old bytes from file position `from`; else the next literal bytes
  uint64_t from = 0;
};

struct UndoRecord {
  uint64_t at = 0;      // where the journal begins in its file (after the stamp journal's header)
  uint64_t device = 0;  // of the archive, so a journal is never applied to another file
  uint64_t inode = 0;
  uint64_t old_size = 0;
  uint64_t start = 0;  // first position that the update changes
  uint64_t new_size = 0;
  timespec mtime{};
  bool keep_date = false;
  std::vector<NewSegment> segments;  // the new bytes from start to new size, in order
  uint64_t guard_length = 0;         // set by write_journal
  uint32_t guard_crc = 0;
};

std::filesystem::path journal_path(const std::filesystem::path& archive);

// The archive as an update left it, every member checked: which file, its size and its change
// time (any write or truncate of the file moves it), and what its directory and end records
// hold.
struct CheckedState {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  timespec ctime{};
  uint64_t directory_offset = 0;
  uint64_t tail_hash = 0;  // TailHash of the bytes from directory_offset to size
};

// A fast 64-bit hash of bytes given in pieces (not a defence against forgery: the record only
// ever spares a check of the very state it names, and a file in another state is checked).
class TailHash {
 public:
  void add(std::string_view bytes);
  uint64_t value() const;

 private:
  void stripe(const unsigned char* p);
  uint64_t lanes_[4] = {0x9E3779B185EBCA87ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                        0x85EBCA77C2B2AE63ull};
  unsigned char carry_[32]{};
  size_t carried_ = 0;
  uint64_t total_ = 0;
};

// A journal file that an update found and may write again in place: a checked-state record of
// this process's owner, with one name. `checked` is set when the record names the archive's
// present state.
struct KeptJournal {
  host::UniqueFd fd;
  std::optional<CheckedState> checked;
};

// Rewrites the journal open at `fd` as the record of `state`; on a failure it is left to the
// caller to remove.
int write_checked_state(FileWriter& writer, int fd, const CheckedState& state);

// Makes the file system durable for a change of names in `folder`.
[[nodiscard]] int sync_folder(FileWriter& writer, const std::filesystem::path& folder);

// Saves the archive's bytes from record.start to record.old_size in a new journal, synced with
// its folder entry, with `literals` (the bytes of the literal segments, in order). `known` are the
// first of the old bytes when the caller holds them already (the central directory that it has
// just read); the others are read from the archive. On a failure the journal is removed again
// (as far as that goes).
// When `journal_fd` holds a kept journal, it is written over in place (its name is on the disk
// already, from the update that made it); else a new one is made. Either way `journal_fd` then
// holds it.
Status write_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                     const UndoRecord& record, const std::vector<std::string_view>& literals,
                     mode_t mode, std::string_view known, host::UniqueFd& journal_fd);
Status write_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                     const UndoRecord& record, const std::vector<std::string_view>& literals,
                     mode_t mode, std::string_view known = {});

// The bytes of the journal that write_journal writes, handed to `put` piece by piece (each
// returns 0 or an errno value, which stops it and is left in `put_error`), after the guard is
// read from the archive. The record comes back with its guard.
Expected<UndoRecord> emit_journal(int archive_fd, const UndoRecord& record,
                                  const std::vector<std::string_view>& literals,
                                  std::string_view known,
                                  const std::function<int(std::string_view)>& put,
                                  int& put_error);

// The journal that fills [base, base + size) of `fd`, read and checked whole: its record, or
// nothing when it is not whole (cut short, its sizes or CRC-32 wrong) or of another make.
Expected<std::optional<UndoRecord>> read_undo_journal(int fd, uint64_t base, uint64_t size);

enum class ArchiveState {
  Other,  // no state that the journal's update could have left: not its archive
  Old,    // as it was before the update
  Mixed,  // some of it written
  New,    // everything written
};

// Compares the archive (`size` bytes), byte by byte, with the old bytes and the new ones that
// the journal at `journal_fd` holds: a byte from the first changed position on is old or new,
// or, past the old end only, a zero of the hole a power cut may leave in a file that grew.
Expected<ArchiveState> archive_state(int archive_fd, uint64_t size, int journal_fd,
                                     const UndoRecord& record);

// Puts the old bytes, the size and the date back from the journal at `journal_fd`, and syncs
// the archive.
Status replay_from(FileWriter& writer, int journal_fd, int archive_fd, const UndoRecord& record);

// Puts the archive back as the journal has it (bytes, size, modification time) and syncs it;
// the time only where this process may set it (the owner's archive). The journal stays; it
// may be replayed any number of times.
Status replay_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                      const UndoRecord& record);

enum class Recovery {
  Nothing,              // no journal
  RolledBack,           // an interrupted update was undone
  Finished,             // the update had written everything: its journal was removed
  DiscardedIncomplete,  // a journal that was never finished: the archive had not been touched
  DiscardedForeign,     // a journal of another file, or of another state of this one: not applied
  StampRolledBack,      // a stamp of the run cut short was undone whole (or had not begun)
  StampComplete,        // a stamp of the run is written and synced: the run checks and clears it
};

// What start-up does, under the archive's lock (`archive` is the open archive's fstat): an
// update cut short is rolled back from its journal, and the journal removed; the journal is
// never applied to anything but the archive it was made for, in a state its update could leave.
// A checked-state record is removed (Nothing), or, given `kept`, handed over there and left.
Expected<Recovery> recover_from_journal(FileWriter& writer, const std::filesystem::path& journal,
                                        int archive_fd, const struct stat& archive,
                                        KeptJournal* kept = nullptr);

}  // namespace pkzip
