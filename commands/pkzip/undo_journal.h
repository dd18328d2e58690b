#pragma once
// The undo journal of an update: before the first byte of an archive is overwritten, the bytes
// from the first changed position to the end, the old size and the old modification time are
// saved beside it, in a hidden file, and synced. A journal that is complete is what the archive
// was; one that is not was never relied on (nothing had been overwritten yet).
//
// File ".NAME.pkzip-undo" in the archive's folder, little-endian:
//   "PKZUNDO1", inode (8), old size (8), start (8), mtime seconds (8), nanoseconds (4), 0 (4),
//   the old bytes from start to old size, CRC-32 of all that (4), "DONE".
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "pkzip/failure.h"
#include "pkzip/file_writer.h"

namespace pkzip {

struct UndoRecord {
  uint64_t inode = 0;  // of the archive, so a journal is never applied to another file
  uint64_t old_size = 0;
  uint64_t start = 0;  // first position that the update changes
  timespec mtime{};
};

std::filesystem::path journal_path(const std::filesystem::path& archive);

// Makes the file system durable for a change of names in `folder`.
int sync_folder(FileWriter& writer, const std::filesystem::path& folder);

// Saves the archive's bytes from record.start to record.old_size in a new journal, synced with
// its folder entry. `known` are the first of those bytes when the caller holds them already (the
// central directory that it has just read); the others are read from the archive. On a failure
// the journal is removed again (as far as that goes).
Status write_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                     const UndoRecord& record, mode_t mode, std::string_view known = {});

// Puts the archive back as the journal has it (bytes, size, modification time) and syncs it;
// the time only where this process may set it (the owner's archive). The journal stays; it
// may be replayed any number of times.
Status replay_journal(FileWriter& writer, const std::filesystem::path& journal, int archive_fd,
                      const UndoRecord& record);

enum class Recovery {
  Nothing,              // no journal
  RolledBack,           // an interrupted update was undone
  DiscardedIncomplete,  // a journal that was never finished: the archive had not been touched
  DiscardedForeign,     // a journal of another file of that name
};

// What start-up does, under the archive's lock: an interrupted update is rolled back from its
// journal, and the journal removed.
Expected<Recovery> recover_from_journal(FileWriter& writer, const std::filesystem::path& journal,
                                        int archive_fd, uint64_t archive_inode);

}  // namespace pkzip
