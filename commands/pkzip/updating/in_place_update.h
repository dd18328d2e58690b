#pragma once
// The update of an archive in place. New members are written over the old central directory,
// then the new central directory, the end records and the comment, and the file is cut at its
// new end; the file keeps its inode, owner and mode, and the work follows the size of the
// central directory and of the new members, not that of the archive.
//
// Order of one update, with the archive locked throughout:
//   1. an undo journal left by an interrupted update is replayed (or discarded when incomplete);
//   2. the archive is read and checked; a refusal changes nothing;
//   3. the bytes from the first changed position to the end are saved to the undo journal,
//      which is synced with its folder;
//   4. the new bytes are written, the file is cut, its date is put back with keep_date, and it
//      is synced;
//   5. the journal is removed: the update is done. An add that a comment follows at once
//      (Update::comment_follows) leaves it instead, rewritten as the record of the state it
//      checked and wrote; the comment's update then reads no local record again while the
//      archive is exactly that state, and writes its own journal over the record.
// A failure in 4 or 5 rolls the archive back from the journal. A missing archive is made in an
// unnamed file that gets the archive's name only when it is complete.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/system/synced_file.h"
#include "pkzip/format/failure.h"
#include "pkzip/reading/member_layout.h"
#include "pkzip/updating/board_key.h"
#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/undo_journal.h"
#include "pkzip/updating/update_plan.h"

namespace pkzip {

// The archive that a run hands over (host/dos/pinned_names.h): the file it holds, and the
// board's key that seals the stamp journal of its folder (stamp_journal.h). An update of it
// acts on that very file or on none: a missing archive or another file under its name is
// refused unchanged (NotHeld), and none is ever made.
//   an add of new members only    stages them in the stamp journal, with the members that are
//                                 copies of former publicity to take out; the archive is
//                                 untouched
//   a comment after a staged add  takes the staged old copies out, adds the staged members and
//                                 sets the comment in one update under the stamp journal: two
//                                 syncs, then Complete
//   -d of the stamp's copy        undoes the stamp whole from the journal: the archive byte for
//                                 byte as it was, its date too
//   -t                            a staged stamp is forgotten, one cut short rolled back, a
//                                 complete one left for the run (StampComplete)
// Any other update of it goes as for any archive. A journal whose seal fails, or that matches
// no state of its archive, is never applied (StampUnsettled).
struct HeldArchive {
  host::FileIdentity identity;
  BoardKey key;
};

struct UpdateReport {
  bool created = false;
  std::vector<bool> replaced;  // per new member: it replaced a member of its name
  std::vector<std::string> deleted;  // names of the deleted members, as the archive had them
  Recovery recovery = Recovery::Nothing;
  uint64_t padding_dropped = 0;  // bytes of transfer padding that followed the old comment
  bool staged = false;      // a held archive's add: staged for the comment that follows
  bool stamp_undone = false;  // a held archive's stamp taken back whole
  // The copies of former publicity files that the update takes out (a held archive's add:
  // staged to go with the comment), and the file each is a copy of, as named.
  struct OldCopyOut {
    std::string member;
    std::string copy_of;
  };
  std::vector<OldCopyOut> old_copies;
};

// Applies `update` to the archive at `archive` (a host path). `recovered`, when given, learns
// what became of a journal found at start, even when the update then fails.
Expected<UpdateReport> update_archive(FileWriter& writer, const std::filesystem::path& archive,
                                      const Update& update, const LayoutLimits& limits = {},
                                      Recovery* recovered = nullptr,
                                      const HeldArchive* held = nullptr);

// Only step 1: what an interrupted update left behind is undone.
Expected<Recovery> recover_archive(FileWriter& writer, const std::filesystem::path& archive);

// Steps 1 and 2: the journal settled, the archive checked as an update would check it, nothing
// else changed. A missing archive cannot be opened.
Expected<Recovery> settle_archive(FileWriter& writer, const std::filesystem::path& archive,
                                  const LayoutLimits& limits = {},
                                  Recovery* recovered = nullptr,
                                  const HeldArchive* held = nullptr);

}  // namespace pkzip
