#pragma once
// The stamp journal of an upload folder: one hidden file, ".tulvexa-stamp", made once (synced
// with its folder) and then written in place for every stamp of every run, so that a stamp
// makes and removes no file there and syncs no folder. It holds at most one stamp: the
// archive's host file name in the folder and its identity, the copy's member name, and a state:
//
//   state       on the disk                                  what a later look does
//   Clear       no stamp                                     nothing
//   Staged      the add checked the archive and staged its   forgets it: the archive was
//               new member here (and the names of the old     never touched
//               copies a restamp takes out); the archive is
//               untouched
//   Committing  the undo journal of the update that adds the  rolls the archive back (or, all
//               staged member and sets the comment at once,   of it written, takes it for
//               synced before the archive's first change      Complete)
//   Complete    that update written and synced                leaves it for the run to check
//                                                             the tail and clear, or undo
//
// A stamp is thus one durable update: the add writes the journal unsynced and leaves the archive
// alone; the comment writes the undo journal over it and syncs it (the first sync), writes the
// archive and syncs it (the second), and marks the journal Complete without a sync (a lost mark
// leaves Committing over an archive that is all new, which a look takes for Complete). The run
// clears it once the tail holds, again without a sync: a lost clear leaves a Complete journal
// that matches the archive.
//
// The folder is where uploaders write, so the journal is sealed with the board's key
// (board_key.h): a journal whose seal fails, or that does not match the archive it names in
// every byte it would restore, is never applied.
//
// Layout, little-endian: a header of 1024 bytes: "TVXSTMP1", state (4), 0 (4), the archive's
// device (8), inode (8) and birth time in nanoseconds (8), the payload's length (8) and SHA-256
// (32), the archive's host name and the copy's name (each a 2-byte length and the bytes), zero
// bytes up to 992, the HMAC-SHA256 of those 992 bytes (32). Then the payload: for Staged,
// "TVXSTAGE", the archive's state as the add checked it (size, change time in seconds (8) and
// nanoseconds (4), 0 (4), directory offset (8), hash of the bytes from there to the end (8)),
// its modification time (8 + 4), flags (4: 1 = keep the date), the member count (4) and per
// member its name (2 + bytes), DOS time and date (2 + 2), CRC-32 (4), size (8), attributes (4),
// its deflated bytes (8 + bytes), and, only when the stamp takes old members out, their count (4)
// and names (2 + bytes each); for Committing and Complete, an undo journal (undo_journal.h).
#include <time.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/synced_file.h"
#include "host/system/unique_fd.h"
#include "pkzip/format/failure.h"
#include "pkzip/updating/board_key.h"
#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/new_member.h"
#include "pkzip/updating/seal.h"
#include "pkzip/updating/undo_journal.h"

namespace pkzip {

inline constexpr std::string_view kStampJournalName = ".tulvexa-stamp";

// The stamp journal of the upload folder `folder` (a host path).
std::filesystem::path stamp_journal_path(const std::filesystem::path& folder);

// The identity of an open file (its birth time where the file system keeps one).
std::optional<host::FileIdentity> identity_of(int fd);

enum class StampState : uint32_t { Clear = 0, Staged = 1, Committing = 2, Complete = 3 };

struct StampHeader {
  StampState state = StampState::Clear;
  host::FileIdentity archive;
  std::string archive_name;  // host file name in the folder
  std::string copy_name;     // the member the stamp adds
};

// What the add staged: the new members, and the archive as it checked it.
struct StagedAdd {
  CheckedState checked;  // device and inode are the header's
  timespec mtime{};
  bool keep_date = false;
  std::vector<NewMember> members;
  // Old members that the stamp takes out with the add (copies of former publicity), by name.
  std::vector<std::string> deletions;
};

class StampJournal {
 public:
  static constexpr uint64_t kPayloadAt = 1024;

  enum class Found {
    Missing,   // no journal in the folder
    Unsealed,  // a file under its name whose seal fails (or a link, a folder, a file of two names)
    Sound,
  };

  // Opens the folder's journal and checks its seal. With `make`, a missing one is made (Clear,
  // synced with its folder), once.
  static Expected<StampJournal> open(FileWriter& writer, const std::filesystem::path& folder,
                                     const BoardKey& key, bool make);

  Found found() const { return found_; }
  const StampHeader& header() const { return header_; }
  const std::filesystem::path& path() const { return path_; }
  // Whether a sound journal holds a stamp of the archive `name` that is the file `identity`.
  bool holds_stamp_of(std::string_view name, const host::FileIdentity& identity) const;

  // The payload, read again and checked against the seal.
  Expected<StagedAdd> staged() const;
  Expected<std::optional<UndoRecord>> undo_record() const;
  int fd() const { return fd_.get(); }

  // The add's stage: written, not synced (the archive is not touched).
  Status stage(FileWriter& writer, const StampHeader& stamp, const StagedAdd& add);
  // The undo journal of the update that follows (undo_journal.h's write_journal, here), the
  // state Committing, then one sync: on the disk before the archive's first change. `record`
  // comes back with its guard and where it lies.
  Status commit(FileWriter& writer, int archive_fd, UndoRecord& record,
                const std::vector<std::string_view>& literals, std::string_view known);
  // A new state over the same payload (Complete), not synced.
  Status mark(FileWriter& writer, StampState state);
  // No stamp: the header written Clear and the payload cut off, not synced.
  Status clear(FileWriter& writer);

 private:
  Status write_header(FileWriter& writer, const StampHeader& header, uint64_t payload_length,
                      const Digest& payload_hash);
  Expected<std::string> payload() const;

  std::filesystem::path path_;
  BoardKey key_;
  host::UniqueFd fd_;
  Found found_ = Found::Missing;
  StampHeader header_;
  uint64_t payload_length_ = 0;
  Digest payload_hash_{};
};

}  // namespace pkzip
