#pragma once
// What a run needs of pkzip's stamp journal (updating/stamp_journal.h), the one file in each
// upload folder that records the stamp in progress there, sealed with the board's key:
// the key itself, a look at what the journal holds, the clear once the stamped archive's tail
// holds, its removal when the run ends, and setting aside a journal that the board did not
// seal. All of it under the upload folder's lock, between the commands of a stamp.
//
// The commands of a stamp, with the archive handed over (host/dos/pinned_names.h: its identity
// and the key's path), and what their statuses mean:
//   pkzip -k ARCHIVE COPY            0: the copy is staged; the archive is untouched
//   pkzip -k ARCHIVE COPY -o OLDFILE...
//                                    0: a restamp's add: the copy is staged with the members
//                                    that are copies of the former publicity files, which the
//                                    comment's update takes out (look_at_stamp names them)
//   pkzip -k ARCHIVE -z < COMMENT    0: the copy and the comment are written and synced; the
//                                    journal holds the stamp as Complete
//   pkzip -d -k ARCHIVE COPY         0: the stamp of COPY is undone whole (the archive byte for
//                                    byte, old copies included, and its date as they were) and
//                                    the journal cleared;
//                                    without a stamp of COPY in the journal, a delete as ever
//   pkzip -t ARCHIVE                 0: a staged stamp forgotten, one cut short rolled back,
//                                    a complete one left for the run (look_at_stamp)
//   7 (any of them)  the folder's journal may not be used: its seal fails (set it aside), it
//                    matches no state of its archive, or another archive's stamp is not settled;
//                    nothing was changed
//   8 (any of them)  the archive is gone or another file has its name; nothing was changed, and
//                    nothing was made
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/synced_file.h"
#include "pkzip/format/failure.h"
#include "pkzip/updating/board_key.h"

namespace pkzip {

// The key's name in the board's folder (the comment file's): hidden, as no DOS listing shows it.
inline constexpr std::string_view kBoardKeyName = ".tulvexa-key";

// What the journal of an upload folder holds.
enum class StampInFolder {
  None,        // no journal, or a clear one
  Staged,      // the add ran, the comment did not: the archive is untouched
  Committing,  // the comment's update was cut short: pkzip -t settles it
  Complete,    // the stamp is written and synced: check the tail, then clear_stamp or undo
  Unsealed,    // a file under the journal's name that the board did not seal: set it aside
};

struct StampLook {
  StampInFolder state = StampInFolder::None;
  std::string archive_name;     // the archive's host file name in the folder
  host::FileIdentity archive;   // the file it was made for
  std::string copy_name;        // the member the stamp adds
  // Staged: the old members that the stamp takes out with the add (copies of former publicity)
  std::vector<std::string> taken_out;
};

Expected<StampLook> look_at_stamp(const std::filesystem::path& upload_folder, const BoardKey& key);

// A former publicity file: where it lies, and its DOS path (whose last three characters its
// copies' names end with).
struct FormerPublicity {
  std::filesystem::path host_path;
  std::string dos_path;
};

// The members of the archive at `archive` (a host path) that an add with `-o` for each of
// `former` would take out, by name, read without a lock and changing nothing: a dry run's
// look. A refused archive is a failure, as the add would be.
Expected<std::vector<std::string>> old_copies_in(const std::filesystem::path& archive,
                                                 const std::vector<FormerPublicity>& former);

// The stamp of `archive_name` (Complete, or Committing over an archive the run has checked) is
// done: the journal is cleared, without a sync (a lost clear leaves a Complete journal that
// matches its archive). Refused for a journal of another archive, or none.
Status clear_stamp(const std::filesystem::path& upload_folder, const BoardKey& key,
                   std::string_view archive_name);

// A stamp whose archive is gone, or is another file by now (a re-upload renamed over it): nothing
// of it can be undone, and the journal is cleared. Refused while the file it names is there.
Status forget_stamp_of_gone_archive(const std::filesystem::path& upload_folder,
                                    const BoardKey& key);

// The end of a run: a journal with no stamp in it is removed (one that holds a stamp stays for
// the next run). Nothing there is no failure.
Status remove_clear_stamp_journal(const std::filesystem::path& upload_folder, const BoardKey& key);

// A journal that the board did not seal is renamed aside, hidden and never read again:
// ".tulvexa-stamp.aside-N". The new path comes back.
Expected<std::filesystem::path> set_aside_stamp_journal(const std::filesystem::path& upload_folder);

}  // namespace pkzip
