#pragma once
// One archive's stamp, from the look at its tail to its verdict, as one state machine: the
// publicity copy made and padded, pkzip's two commands, the look at the stamped tail, the undo
// of a stamp that cannot hold, the run journal that lets the next run finish a stamp that a
// kill or a power cut stopped, and that finishing. It prints nothing: what happens goes to a
// StampEvents listener. In a dry run the same steps look and check, and change nothing.
//
// The steps of a stamp, in the order it takes them. The run journal holds the step reached
// (the enum's value is the journal's step byte); the disk may show an earlier step than the
// one reached, never a later one, as at most a stamp's first record is synced (and none when
// the stamp is one update under the upload folder's stamp journal: after a power cut the disk
// may then show no record at all, or the last of an earlier archive; that journal finishes the
// archive, and the copies drawn ahead name the copy).
//
// | step              | what is on the disk                         | what finishing a stopped stamp does     |
// |-------------------|---------------------------------------------|-----------------------------------------|
// | Looking           | no record; the archive as uploaded          | nothing: no journal names it            |
// | CopyBeingMade     | the record; the copy may be in the          | settles pkzip's undo journal; the       |
// |                   | working folder; the archive as it was, or   | archive ending like the reference is    |
// |                   | further on (later steps may be lost)        | stamped, else the copy is taken out     |
// | MemberBeingAdded  | pkzip may have added the copy, whole or not | as CopyBeingMade                        |
// |                   | at all (its undo journal)                   |                                         |
// | CommentBeingSet   | the copy is in; pkzip may have set the      | settles, sets the comment again; when   |
// |                   | comment                                     | that fails, takes the copy out          |
// | CopyBeingTakenOut | the comment was refused or the stamp would  | settles, takes the copy out (no such    |
// |                   | not hold; pkzip may have taken the copy out | member: it was out already)             |
// | Done              | the archive's commands have ended; the copy | deletes the copy                        |
// |                   | may still lie in the working folder         |                                         |
//
// The copy and the record go once the archive is done; a copy that could not be taken out
// keeps the record (CopyBeingTakenOut) for the next run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/files.h"
#include "pkzip/stamp.h"
#include "platform/command_shell.h"
#include "stamping/archive_in_hand.h"
#include "stamping/publicity_copy.h"
#include "stamping/random_source.h"
#include "stamping/run_journal.h"
#include "stamping/stamp_events.h"
#include "stamping/tail_fingerprint.h"
#include "stamping/upload_folder.h"

namespace stamping {

enum class StampStep : std::uint8_t {
  Looking = 0,
  CopyBeingMade = 1,
  MemberBeingAdded = 2,
  CommentBeingSet = 3,
  Done = 4,
  CopyBeingTakenOut = 5,
};

class ArchiveStamp {
 public:
  enum class Mode { Stamp, DryRun };

  ArchiveStamp(StampEvents& events, platform::CommandRunner& commands, io::Files& files,
               RandomSource& random, RunJournal& journal);

  // What every stamp of the run takes: the mode, the reference's tail window and the
  // publicity file; in a restamp, the DOS paths of the board's former publicity files, whose
  // copies each stamp takes out with its add (one stamp: the archive ends with the old stamp
  // or the new one, whatever stops it).
  void prepare(Mode mode, TailFingerprint::Window reference_tail, std::string publicity_path,
               std::vector<std::string> old_publicity = {});

  // Finishes the stamp that a stopped run left (its journal in the working folder), before
  // this run lists its own archives; see the table. The journal's archive is kept apart for
  // the rest of the run (platform/command_shell.h). A record that is torn, foreign or not
  // sound is not acted on, nor one whose archive was replaced or moved since. Then every copy
  // that the stopped run drew ahead is removed (not a file that had such a name before it drew
  // it), and the journal. False when pkzip could not finish the archive: the journal then stays
  // for the next run. A dry run only tells what it finds, and changes nothing.
  bool finish_stopped();

  // Finishes the stamp that the upload folder's stamp journal holds (pkzip/stamp.h), which a
  // run of this node or of another left when it stopped, or whose clear was lost: pkzip settles
  // the archive (a staged copy forgotten, an update cut short rolled back), then a complete
  // stamp is kept when the archive ends like the reference and undone whole otherwise, before
  // any tail of the folder is read. A journal that the board did not seal is set aside, and one
  // whose archive is gone or replaced is cleared; none is applied to a file it does not match.
  // A dry run only tells what it finds.
  void finish_folder_stamp(const UploadFolder& folder);

  // Stamps the archive `name` of `folder` (skips it, refuses it, or, in a dry run, checks it)
  // and tells each step to the listener. A failing step raises its RunError: the journal then
  // keeps what the next run must finish (EndOfLoop).
  StampOutcome stamp(const UploadFolder& folder, std::string_view name);

  // The archive of the last stamp (its DOS path), for a run error's report; the step it is at.
  const std::string& archive_in_hand() const { return archive_.path; }
  StampStep step() const { return step_; }

  // Whether the archive ends as the reference does, read from its held file (from its DOS
  // path when it holds none); a file gone by now does not. Unread: the look could not be made
  // (a read error), which tells nothing of the archive.
  enum class TailLook { Like, Unlike, Unread };
  static TailLook look_at_tail(io::Files& files, const ArchiveInHand& archive,
                               const TailFingerprint::Window& reference_tail);
  static bool ends_like_reference(io::Files& files, const ArchiveInHand& archive,
                                  const TailFingerprint::Window& reference_tail);

 private:
  StampOutcome check_only(bool read_only, bool undo_journal_beside);
  std::vector<std::string> staged_take_outs();
  std::vector<std::string> old_copies_seen();
  std::string make_copy();
  bool whole_stamps();
  StampVerdict run_archiver(const std::string& copy);
  StampOutcome told(StampVerdict verdict);
  void reach(StampStep step);
  bool finish_record(const JournalRecord& record);
  bool is_the_stopped_runs_archive(const JournalRecord& record);
  StampStep step_found(StampStep recorded);
  bool finish_from(StampStep step, const std::string& copy);
  int take_out(const std::string& copy);
  const pkzip::BoardKey* board_key();
  void stamp_checked();

  Mode mode_ = Mode::Stamp;
  StampEvents& events_;
  platform::CommandRunner& commands_;
  io::Files& files_;
  RandomSource& random_;
  RunJournal& journal_;
  TailFingerprint::Window reference_tail_;
  std::string publicity_path_;
  std::vector<std::string> old_publicity_;
  ArchiveInHand archive_;
  StampStep step_ = StampStep::Looking;
  // The folder's stamp journal holds a stamp that a look could not decide.
  bool folder_stamp_undecided_ = false;
  // The board's key, in the comment file's folder; nothing when that folder cannot be found.
  std::optional<std::filesystem::path> board_key_path_;
  DrawsAhead draws_;
  std::optional<bool> whole_stamps_;
};

}  // namespace stamping
