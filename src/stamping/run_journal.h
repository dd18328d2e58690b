#pragma once
// What the run is doing in its working folder, kept on the disk there, so that a run killed
// outright (or a power loss) is finished by the next run: every archive then holds its
// publicity once, with the comment, or is as it was, and no copy is left behind.
//
// The journal ".tulvexa-run" is hidden (no DOS listing shows it) and holds three slots of 8 KiB:
// two for the record of the archive in hand, one for the copies drawn ahead.
//
// The copies drawn ahead: the run draws the names of its next copies (up to 256 of them) from
// its generator before it makes the first of them, and writes them here with one sync. Each
// stamp takes the next name, so its copy is never made before its name is on the disk: the next
// run removes every file of the working folder under a drawn name (but those that were there
// before the names were drawn), whatever became of the records, so no copy outlives a kill or a
// power cut. The names of a new draw are written over the old ones only once the working folder
// is synced, with every copy of the old names removed, so no copy of an old name can come back
// either; and a write of them cut short leaves nothing that a copy was made under.
//
// The record of the archive in hand: the archive, its copy and the step reached. When the
// stamp is one update of pkzip under the upload folder's stamp journal (the board's key, the
// bundled interpreter), that journal finishes a stopped stamp on any node, and no record is
// synced: it spares the next run a look, and a kill keeps it (the page cache survives the
// process). Otherwise the archive's first record (the copy about to be made) is synced before
// the copy command runs: once it is on the disk, the next run always finds the copy and the
// archive, whatever is lost after it. The later steps are written without a sync, and a power
// cut may lose them; the next run then reads what was reached off the archive itself, which
// pkzip's undo journal keeps whole (each update of pkzip is done or undone), rather than off the
// step. So that no write can spoil the record that the disk is sure to hold, each first record
// goes to the slot that does not hold the first record before it, and the later steps of its
// archive to the other slot; a write cut short leaves a record that still tells the truth.
//
// A record's slot, little-endian: "TVXRUN01", sequence (8), step (1), 3 zero bytes, the
// archive's device, inode and birth time (8 each), then the archive's host path, its DOS path
// and the copy name (each a 2-byte length and the bytes), then the CRC-32 of all that (4). The
// slot of the copies drawn ahead: "TVXPOOL1", their count (2), then for each a flag byte (1:
// a file of that name was there when it was drawn) and its name (a 1-byte length and the
// bytes), then the CRC-32 (4). A slot that is cut, foreign or fails its CRC-32 holds nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/system/synced_file.h"
#include "io/files.h"
#include "stamping/archive_in_hand.h"

namespace stamping {

// The steps of a stamp and what each means on the disk: stamping/archive_stamp.h.
enum class StampStep : std::uint8_t;

// A copy name drawn ahead: not yet made, being made, or made and gone.
struct DrawnCopy {
  std::string name;           // 8.3, in the working folder
  bool there_before = false;  // a file of that name was there when it was drawn: not the run's
  bool operator==(const DrawnCopy&) const = default;
};

struct JournalRecord {
  StampStep step{1};  // CopyBeingMade
  host::FileIdentity archive_identity;
  std::string archive_host_path;  // absolute
  std::string archive_dos_path;   // as the run's command lines name it: "D:\UPLOAD\FILE.ZIP"
  std::string copy_name;          // 8.3, in the working folder
  bool operator==(const JournalRecord&) const = default;
};

class RunJournal {
 public:
  static constexpr std::string_view kName = ".tulvexa-run";
  static constexpr std::size_t kSlotSize = 8192;
  static constexpr std::size_t kDrawnSlot = 2 * kSlotSize;  // the copies drawn ahead
  static constexpr std::size_t kSize = 3 * kSlotSize;
  static constexpr std::size_t kMostDrawn = 256;

  explicit RunJournal(std::filesystem::path working_folder);
  const std::filesystem::path& path() const { return path_; }

  // One slot's bytes and back; nothing for a slot that is no sound record.
  static std::string encode(const JournalRecord& record, std::uint64_t sequence);
  static std::optional<JournalRecord> decode(std::string_view slot,
                                             std::uint64_t* sequence = nullptr);
  // The latest sound record of a whole journal's bytes.
  static std::optional<JournalRecord> latest(std::string_view journal);
  // The slot of the copies drawn ahead and back; nothing for a slot that holds none.
  static std::string encode_drawn(const std::vector<DrawnCopy>& copies);
  static std::optional<std::vector<DrawnCopy>> decode_drawn(std::string_view slot);

  // The names of the copies that the run makes next, on the disk when it returns (before the
  // first of them is made). Names drawn before are written over once the working folder is
  // synced: every copy made under them is gone by then. Raises its run error when it fails.
  void drawn(const std::vector<DrawnCopy>& copies);

  // The archive in hand: its first record (the copy about to be made), on the disk when begin()
  // returns if `synced` (see above), then each step, written but not synced. A journal that
  // cannot be written raises its run error before any command runs.
  void begin(const ArchiveInHand& archive, std::string_view copy_name, bool synced = true);
  // Nothing to write when it is the step already reached; a write that fails is let go, as a
  // power cut may lose the step anyway.
  void reach(StampStep step);
  // The archive's copy is gone: nothing is left to finish.
  void settled() { in_hand_ = false; }
  // The loop ended. An archive still in hand (a run error in the middle of it) that pkzip may
  // have changed keeps the journal, for the next run to finish; otherwise its copy and the
  // journal go. Never throws.
  void end(io::Files& files) noexcept;

  // A journal left by a run that was stopped: its latest record, or nothing.
  std::optional<JournalRecord> left_over() const;
  // The copies that a left-over journal's run may have made: its names drawn ahead, but those
  // that were there before; none when it holds none.
  std::vector<std::string> left_over_copies() const;
  // Removes a left-over journal; raises its run error when that fails.
  void remove_left_over();

 private:
  void open_file();
  void write(bool durable);

  std::filesystem::path path_;
  host::SyncedFile file_;
  JournalRecord record_;
  std::uint64_t sequence_ = 0;
  std::size_t first_slot_ = 0;  // the slot of the archive's first record
  bool in_hand_ = false;
  bool drawn_ = false;  // names drawn ahead are on the disk
};

// Ends the archive loop, however it ends: a guard in the loop's scope.
class EndOfLoop {
 public:
  EndOfLoop(RunJournal& journal, io::Files& files) : journal_(journal), files_(files) {}
  ~EndOfLoop() { journal_.end(files_); }
  EndOfLoop(const EndOfLoop&) = delete;
  EndOfLoop& operator=(const EndOfLoop&) = delete;

 private:
  RunJournal& journal_;
  io::Files& files_;
};

// A stamp that a stopped run left, as its journal tells it; ArchiveStamp finishes it.
class StoppedRun {
 public:
  // The one line shown for what is done, before " Ok!" or " Failed!".
  static std::string message(StampStep step, std::string_view archive_dos_path);

  // The folder that a left-over journal's archive lies in (host path, and its DOS name to show),
  // for the run to lock with its own folders before it finishes that archive; nothing without
  // a sound journal.
  struct Folder {
    std::filesystem::path host_path;
    std::string shown;
  };
  static std::optional<Folder> archive_folder(io::Files& files, const RunJournal& journal);

  // A record fit to act on: a copy name of the run's own form (no folder: the working folder),
  // and an archive DOS path that a command line takes as one word.
  static bool sound(const JournalRecord& record);
  // A copy name of the run's own form: 8 characters A-Z and 0-9, ".", an extension of three
  // that names no folder.
  static bool sound_copy_name(std::string_view copy);
};

}  // namespace stamping
