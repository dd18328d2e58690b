// The run journal: its bytes, what the next run does with each step it tells, how a run keeps
// it while stamping, and the undo journal of pkzip beside an archive.
#include "stamping/run_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "host/console/video.h"
#include "io/run_error.h"
#include "pkzip/pkzip.h"
#include "pkzip/updating/file_writer.h"
#include "run/batch_run.h"
#include "run/screen_report.h"
#include "stamping/archive_stamp.h"
#include "stamping/command_lines.h"
#include "stamping/publicity_copy.h"
#include "stamping/undo_journals.h"
#include "support/fake_commands.h"
#include "support/fake_keyboard.h"
#include "support/pass_through_writer.h"
#include "support/scratch_folder.h"

using io::Files;
using io::RunError;
using platform::HeldFile;
using run::BatchRun;
using run::ConsoleScreen;
using stamping::ArchiveStamp;
using stamping::DrawnCopy;
using stamping::PublicityCopy;
using stamping::JournalRecord;
using stamping::RandomSource;
using stamping::RunJournal;
using stamping::StampStep;
using stamping::StoppedRun;
using stamping::TailFingerprint;
using stamping::UndoJournals;

namespace {

namespace fs = std::filesystem;

const JournalRecord kRecord{StampStep::CommentBeingSet,
                            {2049, 131077, 1766612345123456789},
                            "/srv/up/Cool upload.zip",
                            "D:\\UP\\COOL_U~1.ZIP",
                            "Q7ZK03LB.TXT"};

// What a power cut leaves of the files that this program syncs: each file's bytes as of its
// last fdatasync, which is taken over here (and passed on) to keep them. A file made anew under
// a name starts with nothing on the disk.
struct OnTheDisk {
  std::optional<host::FileIdentity> file;
  std::string bytes;
};
std::map<std::string, OnTheDisk>& on_the_disk() {
  static std::map<std::string, OnTheDisk> files;
  return files;
}
const std::string& disk_bytes_of(const fs::path& path) {
  static const std::string nothing;
  auto it = on_the_disk().find(path.string());
  return it == on_the_disk().end() || it->second.file != host::plain_file_identity(path)
             ? nothing
             : it->second.bytes;
}

std::string host_path_of(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

std::string bytes_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// The latest record that a power cut now may leave of a run journal, the worst case: every
// slot written since the last sync lost or torn (a torn slot is no record).
std::optional<JournalRecord> left_by_a_power_cut(const std::string& disk, const std::string& now) {
  std::string worst = now;
  worst.resize(2 * RunJournal::kSlotSize);
  for (std::size_t at = 0; at < worst.size(); at += RunJournal::kSlotSize) {
    std::string was = disk.substr(std::min(at, disk.size()), RunJournal::kSlotSize);
    if (worst.compare(at, RunJournal::kSlotSize, was) != 0 ||
        was.size() < RunJournal::kSlotSize) {
      worst.replace(at, RunJournal::kSlotSize, RunJournal::kSlotSize, '\0');
    }
  }
  return RunJournal::latest(worst);
}

// Each sync of a run journal that held a record, with what a power cut during it may leave
// and what the disk held before it.
struct JournalSync {
  std::optional<JournalRecord> cut, before;
};
std::vector<JournalSync>& journal_syncs() {
  static std::vector<JournalSync> syncs;
  return syncs;
}

// The copies that a power cut may leave in the working folder: every copy made since the
// folder's last sync, removed since or not (its name made may be on the disk, its removal not).
struct WorkingFolder {
  fs::path path;                         // canonical; empty: not watched
  std::set<std::string> made_since_sync;  // copy names
  int journal_syncs = 0;                  // of the run journal's data
  // For each sync of the copies drawn ahead: the copies that a power cut then could leave.
  std::vector<std::set<std::string>> left_when_drawn;
};
WorkingFolder& working_folder() {
  static WorkingFolder folder;
  return folder;
}

std::optional<std::vector<stamping::DrawnCopy>> drawn_in(const std::string& journal) {
  if (journal.size() <= RunJournal::kDrawnSlot) return std::nullopt;
  return RunJournal::decode_drawn(
      std::string_view(journal).substr(RunJournal::kDrawnSlot, RunJournal::kSlotSize));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  std::string path = host_path_of(fd);
  std::string now = bytes_of(fd);
  const std::string& disk = disk_bytes_of(path);
  if (fs::path(path).filename() == RunJournal::kName) {
    if (std::optional<JournalRecord> before = RunJournal::latest(disk)) {
      journal_syncs().push_back({left_by_a_power_cut(disk, now), before});
    }
    WorkingFolder& folder = working_folder();
    if (fs::path(path).parent_path() == folder.path) {
      ++folder.journal_syncs;
      if (drawn_in(now) != drawn_in(disk)) folder.left_when_drawn.push_back(folder.made_since_sync);
    }
  }
  int result = static_cast<int>(::syscall(SYS_fdatasync, fd));
  if (result == 0) on_the_disk()[path] = {host::plain_file_identity(path), std::move(now)};
  return result;
}

extern "C" int fsync(int fd) {
  std::string path = host_path_of(fd);
  int result = static_cast<int>(::syscall(SYS_fsync, fd));
  WorkingFolder& folder = working_folder();
  if (result == 0 && !folder.path.empty() && fs::path(path) == folder.path) {
    folder.made_since_sync.clear();
  }
  return result;
}

namespace {

TEST(RunJournalBytes, ARecordComesBackWhole) {
  std::uint64_t sequence = 0;
  std::optional<JournalRecord> back = RunJournal::decode(RunJournal::encode(kRecord, 7), &sequence);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kRecord);
  EXPECT_EQ(sequence, 7u);
  // Every step survives, and an empty field too.
  for (StampStep step : {StampStep::CopyBeingMade, StampStep::MemberBeingAdded, StampStep::Done}) {
    JournalRecord record = kRecord;
    record.step = step;
    record.archive_host_path.clear();
    EXPECT_EQ(RunJournal::decode(RunJournal::encode(record, 1)), record);
  }
}

TEST(RunJournalBytes, ASlotThatIsCutForeignOrChangedIsNoRecord) {
  const std::string good = RunJournal::encode(kRecord, 3);
  // Any one byte changed: the magic, the sequence, the step, a length, a text, the CRC-32.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_FALSE(RunJournal::decode(bad)) << "byte " << i;
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{40}, good.size() - 1}) {
    EXPECT_FALSE(RunJournal::decode(good.substr(0, size))) << "cut at " << size;
  }
  EXPECT_FALSE(RunJournal::decode(std::string(RunJournal::kSlotSize, '\0')));
  EXPECT_FALSE(RunJournal::decode("PKZUNDO1" + good.substr(8)));
}

TEST(RunJournalBytes, TheLatestSoundSlotWinsAndATornOneLeavesTheOneBefore) {
  JournalRecord older = kRecord;
  older.step = StampStep::MemberBeingAdded;
  auto journal = [](const std::string& slot0, const std::string& slot1) {
    std::string bytes = slot0;
    bytes.resize(RunJournal::kSlotSize, '\0');
    return bytes + slot1;
  };
  std::string newer = RunJournal::encode(kRecord, 5);
  EXPECT_EQ(RunJournal::latest(journal(RunJournal::encode(older, 4), newer)), kRecord);
  EXPECT_EQ(RunJournal::latest(journal(newer, RunJournal::encode(older, 4))), kRecord);
  // The write of the newer record was cut: the older one still tells what was done.
  EXPECT_EQ(RunJournal::latest(journal(RunJournal::encode(older, 4), newer.substr(0, 30))),
            older);
  EXPECT_FALSE(RunJournal::latest(journal("", newer.substr(0, 30))));
  EXPECT_FALSE(RunJournal::latest("not a journal at all"));
}

TEST(RunJournalBytes, DrawnCopiesComeBackWholeAndACutOrChangedSlotHoldsNone) {
  const std::vector<DrawnCopy> copies = {
      {"Q7ZK03LB.TXT", false}, {"AAAAAAAA.TXT", true}, {"0Z9Y8X7W.TXT", false}};
  const std::string good = RunJournal::encode_drawn(copies);
  EXPECT_EQ(RunJournal::decode_drawn(good), copies);
  EXPECT_EQ(RunJournal::decode_drawn(RunJournal::encode_drawn({})), std::vector<DrawnCopy>{});
  // The most a run draws at once fits its slot.
  std::vector<DrawnCopy> most(RunJournal::kMostDrawn, DrawnCopy{"Q7ZK03LB.TXT", false});
  EXPECT_LE(RunJournal::encode_drawn(most).size(), RunJournal::kSlotSize);
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_FALSE(RunJournal::decode_drawn(bad)) << "byte " << i;
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{20}, good.size() - 1}) {
    EXPECT_FALSE(RunJournal::decode_drawn(good.substr(0, size))) << "cut at " << size;
  }
  EXPECT_FALSE(RunJournal::decode_drawn(std::string(RunJournal::kSlotSize, '\0')));
  EXPECT_FALSE(RunJournal::decode_drawn(RunJournal::encode(kRecord, 1)));
}

TEST(StoppedRunRecord, OnlyTheRunsOwnCopyNamesAndOneWordArchivePathsAreActedOn) {
  struct Case {
    const char* what;
    std::string copy;
    std::string dos;
    std::string host;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"as a run writes it", "Q7ZK03LB.TXT", "D:\\UP\\FILE.ZIP", "/srv/up/FILE.ZIP", true},
      {"a relative upload folder", "Q7ZK03LB.TXT", "UP\\FILE.ZIP", "/srv/up/FILE.ZIP", true},
      {"a copy in another folder", "..\\TULVEXA.CNF", "D:\\UP\\FILE.ZIP", "/srv/up/F.ZIP", false},
      {"a copy on a drive", "C:Q7ZK03LB.T", "D:\\UP\\FILE.ZIP", "/srv/up/F.ZIP", false},
      {"a copy name in lower case", "q7zk03lb.txt", "D:\\UP\\FILE.ZIP", "/srv/up/F.ZIP", false},
      {"a copy name too long", "Q7ZK03LB0.TXT", "D:\\UP\\FILE.ZIP", "/srv/up/F.ZIP", false},
      {"a copy extension that walks", "Q7ZK03LB.\\..", "D:\\UP\\FILE.ZIP", "/srv/up/F.ZIP", false},
      {"a copy with a blank", "Q7ZK03LB.T T", "D:\\UP\\FILE.ZIP", "/srv/up/F.ZIP", false},
      {"an archive path that redirects", "Q7ZK03LB.TXT", "D:\\UP\\F.ZIP>C:\\X", "/srv/up/F.ZIP",
       false},
      {"an archive path of two words", "Q7ZK03LB.TXT", "D:\\UP\\F.ZIP C:\\X", "/srv/up/F.ZIP",
       false},
      {"an archive path with a pipe", "Q7ZK03LB.TXT", "D:\\UP\\F.ZIP|X", "/srv/up/F.ZIP", false},
      {"a folder for an archive", "Q7ZK03LB.TXT", "D:\\UP\\", "/srv/up", false},
      {"a colon inside", "Q7ZK03LB.TXT", "D:\\UP:\\F.ZIP", "/srv/up/F.ZIP", false},
      {"a relative host path", "Q7ZK03LB.TXT", "D:\\UP\\F.ZIP", "up/F.ZIP", false},
      {"a host path that climbs", "Q7ZK03LB.TXT", "D:\\UP\\F.ZIP", "/srv/up/../F.ZIP", false},
  };
  for (const Case& c : cases) {
    JournalRecord record = kRecord;
    record.copy_name = c.copy;
    record.archive_dos_path = c.dos;
    record.archive_host_path = c.host;
    EXPECT_EQ(StoppedRun::sound(record), c.sound) << c.what;
  }
}

TEST(StoppedRunRecord, TheLinesAndTheMessages) {
  EXPECT_EQ(stamping::lines::take_out("D:\\UP\\FILE.ZIP", "Q7ZK03LB.TXT"),
            "pkzip -d -k D:\\UP\\FILE.ZIP Q7ZK03LB.TXT > nul");
  EXPECT_EQ(stamping::lines::settle("D:\\UP\\FILE.ZIP"), "pkzip -t D:\\UP\\FILE.ZIP > nul");
  EXPECT_EQ(StoppedRun::message(StampStep::CopyBeingMade, "D:\\UP\\A.ZIP"),
            "* Finish stopped run: clean up after D:\\UP\\A.ZIP...");
  EXPECT_EQ(StoppedRun::message(StampStep::MemberBeingAdded, "D:\\UP\\A.ZIP"),
            "* Finish stopped run: take publicity out of D:\\UP\\A.ZIP...");
  EXPECT_EQ(StoppedRun::message(StampStep::CommentBeingSet, "D:\\UP\\A.ZIP"),
            "* Finish stopped run: ADD .ZIP comment to D:\\UP\\A.ZIP...");
  EXPECT_EQ(StoppedRun::message(StampStep::CopyBeingTakenOut, "D:\\UP\\A.ZIP"),
            "* Finish stopped run: take publicity out of D:\\UP\\A.ZIP...");
  EXPECT_EQ(StoppedRun::message(StampStep::Done, "D:\\UP\\A.ZIP"),
            "* Finish stopped run: clean up after D:\\UP\\A.ZIP...");
}

// A board on scratch drives: C:\BBS the working folder, D:\UP the uploads.
class Board : public testing::Test {
 protected:
  Board()
      : dos_(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C" / "BBS"),
        files_(dos_),
        screen_(video_),
        journal_(scratch_ / "C" / "BBS") {
    scratch_.write("C/BBS/TULVEXA.CNF", "C:\\REF.ZIP\r\nC:\\PROMO.TXT\r\n");
    scratch_.write("C/REF.ZIP", std::string(100, '*'));
    scratch_.write("C/PROMO.TXT", "publicity");
    scratch_.write("C/PCB/MAIN/KELVADRO.TXT", std::string(100, '*'));  // ends like REF.ZIP
    scratch_.write("D/UP/My upload.zip", "archive");
    reference_tail_ = TailFingerprint::read_reference(files_, "C:\\REF.ZIP");
  }

  fs::path archive() const { return scratch_ / "D" / "UP" / "My upload.zip"; }

  // The journal a run leaves when it is stopped at `step` stamping MY_UPL~1.ZIP.
  JournalRecord stopped_at(StampStep step) {
    JournalRecord record{step, *host::plain_file_identity(archive()), archive().string(),
                     "D:\\UP\\MY_UPL~1.ZIP", "Q7ZK03LB.TXT"};
    scratch_.write("C/BBS/Q7ZK03LB.TXT", "publicity");
    plant(RunJournal::encode(record, 1));
    return record;
  }
  void plant(const std::string& slot) const { scratch_.write("C/BBS/.tulvexa-run", slot); }
  bool journal_left() const { return scratch_.exists("C/BBS/.tulvexa-run"); }
  bool copy_left() const { return scratch_.exists("C/BBS/Q7ZK03LB.TXT"); }

  std::string row(int r) {
    std::string text = video_.row_text(r);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  // What a run does first with the journal it finds, shown on `screen`.
  bool finish_stopped(ConsoleScreen& screen, FakeCommands& commands,
                      ArchiveStamp::Mode mode = ArchiveStamp::Mode::Stamp) {
    run::ScreenReport report(screen);
    report.dry_run(mode == ArchiveStamp::Mode::DryRun);
    stamping::TimeSeededRandom random;
    ArchiveStamp stamp(report, commands, files_, random, journal_);
    stamp.prepare(mode, reference_tail_, "C:\\PROMO.TXT");
    return stamp.finish_stopped();
  }

  ScratchFolder scratch_;
  host::DosFileSystem dos_;
  Files files_;
  host::Video video_;
  ConsoleScreen screen_;
  FakeCommands commands_;
  RunJournal journal_;
  TailFingerprint::Window reference_tail_;
  const std::string stamped_ = "archive" + std::string(100, '*');  // ends like REF.ZIP
};

TEST_F(Board, ARunsFirstRecordOutranksWhateverTheFileHeldBefore) {
  // A record of a higher sequence in either slot, left there by someone else.
  for (std::size_t slot : {std::size_t{0}, std::size_t{1}}) {
    std::string planted(2 * RunJournal::kSlotSize, '\0');
    planted.replace(slot * RunJournal::kSlotSize, 0, RunJournal::encode(kRecord, 99));
    planted.resize(2 * RunJournal::kSlotSize);
    plant(planted);
    RunJournal journal(scratch_ / "C" / "BBS");
    journal.begin({"D:\\UP\\MY_UPL~1.ZIP", "MY_UPL~1.ZIP", HeldFile{"MY_UPL~1.ZIP", archive()}},
                  "AAAAAAAA.TXT");
    std::optional<JournalRecord> now = journal.left_over();
    ASSERT_TRUE(now) << slot;
    EXPECT_EQ(now->step, StampStep::CopyBeingMade) << slot;
    EXPECT_EQ(now->copy_name, "AAAAAAAA.TXT") << slot;
    EXPECT_EQ(now->archive_identity, host::plain_file_identity(archive())) << slot;
    journal.reach(StampStep::MemberBeingAdded);
    EXPECT_EQ(journal.left_over()->step, StampStep::MemberBeingAdded) << slot;
    journal.settled();
    journal.end(files_);
    EXPECT_FALSE(journal_left()) << slot;
  }
}

using StoppedRunFinish = Board;

// A take-out's messages, as pkzip writes them to its standard error.
struct SayingFake : FakeCommands {
  std::string said;
  std::string take_messages() override { return std::exchange(said, {}); }
};

TEST_F(StoppedRunFinish, EachStepIsFinishedWithItsLinesAndTheArchivePinned) {
  struct Case {
    StampStep step;
    std::map<std::string, int> statuses;  // by the line's first words; 0 otherwise
    std::vector<std::string> lines;
    std::vector<std::string> shown;
    bool finished;
    std::string settled = "archive";  // the archive once pkzip settled it
    std::string take_out_says = {};   // what a refused take-out says
  };
  const std::string t = "pkzip -t D:\\UP\\MY_UPL~1.ZIP > nul";
  // A take-out is always preceded by the archive made writable.
  const std::string w = "if exist D:\\UP\\MY_UPL~1.ZIP attrib -r D:\\UP\\MY_UPL~1.ZIP > nul";
  const std::string d = "pkzip -d -k D:\\UP\\MY_UPL~1.ZIP Q7ZK03LB.TXT > nul";
  const std::string z = "pkzip -k D:\\UP\\MY_UPL~1.ZIP -z < c:\\pcb\\main\\kelvadro.txt >> nul";
  const std::string clean = "* Finish stopped run: clean up after D:\\UP\\MY_UPL~1.ZIP...";
  const std::string out = "* Finish stopped run: take publicity out of D:\\UP\\MY_UPL~1.ZIP...";
  const std::string comment = "* Finish stopped run: ADD .ZIP comment to D:\\UP\\MY_UPL~1.ZIP...";
  const std::string no_member =
      "pkzip: D:\\UP\\MY_UPL~1.ZIP: no member is named Q7ZK03LB.TXT; the file is unchanged\r\n";
  const std::string read_only = "pkzip: D:\\UP\\MY_UPL~1.ZIP: the archive is read-only\r\n";
  const std::string unreadable = "pkzip: D:\\UP\\MY_UPL~1.ZIP: cannot read the archive\r\n";
  const std::vector<Case> cases = {
      {StampStep::Done, {{"pkzip -t", 2}}, {t}, {clean + " Ok!"}, true},
      // The disk kept the copy's record, or the add's, and lost the steps after it: the
      // archive tells how far it got. Not stamped, the copy is taken out if it went in at all.
      {StampStep::CopyBeingMade, {{"pkzip -d", 3}}, {t, w, d}, {out + " Ok!"}, true, "archive",
       no_member},
      {StampStep::CopyBeingMade, {}, {t, w, d}, {out + " Ok!"}, true},
      {StampStep::CopyBeingMade, {{"pkzip -d", 6}}, {t, w, d}, {out + " Failed!"}, false},
      // Stamped (once settled): nothing is done to it.
      {StampStep::CopyBeingMade, {}, {t}, {clean + " Ok!"}, true, stamped_},
      {StampStep::MemberBeingAdded, {}, {t}, {clean + " Ok!"}, true, stamped_},
      {StampStep::MemberBeingAdded, {}, {t, w, d}, {out + " Ok!"}, true},
      // Never added, or an archive that pkzip refuses and so never took the copy in.
      {StampStep::MemberBeingAdded, {{"pkzip -d", 3}}, {t, w, d}, {out + " Ok!"}, true,
       "archive", no_member},
      {StampStep::MemberBeingAdded, {{"pkzip -d", 2}}, {t, w, d}, {out + " Ok!"}, true},
      // Status 3 for anything but "no such member" is a refusal: the copy may be in.
      {StampStep::MemberBeingAdded, {{"pkzip -d", 3}}, {t, w, d}, {out + " Failed!"}, false,
       "archive", read_only},
      {StampStep::MemberBeingAdded, {{"pkzip -d", 3}}, {t, w, d}, {out + " Failed!"}, false,
       "archive", unreadable},
      // Still being written by someone else, or a failed write: try again next time.
      {StampStep::MemberBeingAdded, {{"pkzip -d", 6}}, {t, w, d}, {out + " Failed!"}, false},
      {StampStep::MemberBeingAdded, {{"pkzip -d", 4}}, {t, w, d}, {out + " Failed!"}, false},
      {StampStep::CommentBeingSet, {}, {t, z}, {comment + " Ok!"}, true},
      {StampStep::CommentBeingSet, {{"pkzip -k", 4}}, {t, z, w, d},
       {comment + " Failed!", out + " Ok!"}, true},
      // Once the comment failed, a refusal of the take-out leaves the member in: not finished.
      {StampStep::CommentBeingSet, {{"pkzip -k", 4}, {"pkzip -d", 2}}, {t, z, w, d},
       {comment + " Failed!", out + " Failed!"}, false},
      // Being taken out: the copy went in, so only "no such member" tells it is out.
      {StampStep::CopyBeingTakenOut, {}, {t, w, d}, {out + " Ok!"}, true},
      {StampStep::CopyBeingTakenOut, {{"pkzip -d", 3}}, {t, w, d}, {out + " Ok!"}, true,
       "archive", no_member},
      {StampStep::CopyBeingTakenOut, {{"pkzip -d", 3}}, {t, w, d}, {out + " Failed!"}, false,
       "archive", read_only},
      {StampStep::CopyBeingTakenOut, {{"pkzip -d", 2}}, {t, w, d}, {out + " Failed!"}, false},
      {StampStep::CopyBeingTakenOut, {}, {t, w, d}, {out + " Ok!"}, true, stamped_},
  };
  const std::vector<HeldFile> pin{{"MY_UPL~1.ZIP", archive()}};
  for (const Case& c : cases) {
    std::string what = "step " + std::to_string(static_cast<int>(c.step)) + " after " +
                       std::to_string(c.statuses.size()) + " refusals on " + c.settled + " [" +
                       c.take_out_says + "]";
    SayingFake commands;
    commands.on_run = [&](std::string_view line) {
      if (line.starts_with("pkzip -t")) scratch_.write("D/UP/My upload.zip", c.settled);
      auto it = c.statuses.find(std::string(line.substr(0, 8)));
      int status = it == c.statuses.end() ? 0 : it->second;
      // Messages of a line before the take-out are never taken for its own.
      commands.said += line.starts_with("pkzip -d") && status != 0 ? c.take_out_says
                       : line.starts_with("if exist")             ? no_member
                                                                  : "";
      return status;
    };
    host::Video video;
    ConsoleScreen screen(video);
    scratch_.write("D/UP/My upload.zip", "archive");
    stopped_at(c.step);
    EXPECT_EQ(finish_stopped(screen, commands), c.finished) << what;
    EXPECT_EQ(commands.lines, c.lines) << what;
    for (const auto& pins : commands.pins_of_lines) EXPECT_EQ(pins, pin) << what;
    EXPECT_TRUE(commands.held().empty()) << what;
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      std::string text = video.row_text(static_cast<int>(i + 1));
      EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), c.shown[i]) << what;
    }
    // Finished: nothing is left. Not finished: all stays for the next run.
    EXPECT_EQ(journal_left(), !c.finished) << what;
    EXPECT_EQ(copy_left(), !c.finished) << what;
    std::error_code ec;
    fs::remove(scratch_ / "C/BBS/.tulvexa-run", ec);
  }
}

TEST_F(StoppedRunFinish, AnArchiveReplacedOrMovedSinceIsNeverTouched) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& d)> change;  // d: drive D's folder
  };
  const std::vector<Case> cases = {
      {"a new file under its name",
       [](const fs::path& d) {
         fs::remove(d / "UP/My upload.zip");
         std::ofstream(d / "UP/other.zip") << "other";  // keeps the old inode from coming back
         std::ofstream(d / "UP/My upload.zip") << "new upload";
       }},
      {"gone", [](const fs::path& d) { fs::remove(d / "UP/My upload.zip"); }},
      {"a link in its place",
       [](const fs::path& d) {
         fs::rename(d / "UP/My upload.zip", d / "moved.zip");
         fs::create_symlink(d / "moved.zip", d / "UP/My upload.zip");
       }},
      {"a second name",
       [](const fs::path& d) { fs::create_hard_link(d / "UP/My upload.zip", d / "second.zip"); }},
  };
  for (const Case& c : cases) {
    scratch_.write("D/UP/My upload.zip", "archive");
    std::error_code ec;
    for (const char* extra : {"D/UP/other.zip", "D/moved.zip", "D/second.zip"}) {
      fs::remove(scratch_ / extra, ec);
    }
    stopped_at(StampStep::MemberBeingAdded);
    c.change(scratch_ / "D");
    FakeCommands commands;
    EXPECT_TRUE(finish_stopped(screen_, commands)) << c.what;
    EXPECT_TRUE(commands.lines.empty()) << c.what;
    EXPECT_FALSE(journal_left()) << c.what;
    EXPECT_FALSE(copy_left()) << c.what;
    fs::remove(archive(), ec);
  }
  EXPECT_EQ(row(1), "* Finish stopped run: clean up after D:\\UP\\MY_UPL~1.ZIP... Ok!");
}

TEST_F(StoppedRunFinish, ADriveMappedElsewhereNowNamesAnotherFolder) {
  JournalRecord record = stopped_at(StampStep::CommentBeingSet);
  record.archive_dos_path = "C:\\MY_UPL~1.ZIP";  // the same host file, but not where C:\ is
  plant(RunJournal::encode(record, 1));
  EXPECT_TRUE(finish_stopped(screen_, commands_));
  EXPECT_TRUE(commands_.lines.empty());
  EXPECT_FALSE(copy_left());
}

TEST_F(StoppedRunFinish, ATornForeignOrUnsoundJournalIsRemovedWithoutActingOnIt) {
  JournalRecord unsound = stopped_at(StampStep::MemberBeingAdded);
  unsound.copy_name = "TULVEXA.CNF";
  const std::vector<std::pair<const char*, std::string>> journals = {
      {"torn", RunJournal::encode(stopped_at(StampStep::MemberBeingAdded), 1).substr(0, 50)},
      {"foreign", "PKZUNDO1 and whatever else"},
      {"too big to be one", std::string(3 * RunJournal::kSlotSize, 'x')},
      {"empty", ""},
      {"a copy that is no copy", RunJournal::encode(unsound, 1)},
  };
  for (const auto& [what, bytes] : journals) {
    plant(bytes);
    EXPECT_TRUE(finish_stopped(screen_, commands_)) << what;
    EXPECT_FALSE(journal_left()) << what;
    EXPECT_TRUE(copy_left()) << what;  // only the journal's own copy is ever deleted
    EXPECT_TRUE(scratch_.exists("C/BBS/TULVEXA.CNF")) << what;
  }
  EXPECT_TRUE(commands_.lines.empty());
  EXPECT_EQ(row(1), "");  // nothing to tell
  EXPECT_EQ(scratch_.read("D/UP/My upload.zip"), "archive");
}

TEST_F(StoppedRunFinish, ADryRunTellsTheStoppedStampAndLeavesItAll) {
  stopped_at(StampStep::CommentBeingSet);
  EXPECT_TRUE(finish_stopped(screen_, commands_, ArchiveStamp::Mode::DryRun));
  EXPECT_TRUE(commands_.lines.empty());
  EXPECT_TRUE(commands_.kept_apart.empty());
  EXPECT_TRUE(journal_left());
  EXPECT_TRUE(copy_left());
  EXPECT_EQ(row(1), "* Finish stopped run: ADD .ZIP comment to D:\\UP\\MY_UPL~1.ZIP... Left (dry run)");
}

TEST_F(StoppedRunFinish, NoJournalIsNothingToDo) {
  EXPECT_TRUE(finish_stopped(screen_, commands_));
  EXPECT_TRUE(commands_.lines.empty());
  EXPECT_EQ(row(1), "");
}

// Whole runs over D:\UP with a command runner that plays the interpreter and pkzip.
class JournalledRun : public Board {
 protected:
  JournalledRun() {
    commands_.on_run = [this](std::string_view line) { return interpret(std::string(line)); };
  }

  class ZeroRandom : public RandomSource {
   public:
    void seed(double) override {}
    double next() override { return 0.0; }
  };

  int interpret(const std::string& line) {
    fs::path path = scratch_ / "C/BBS/.tulvexa-run";
    std::string now = scratch_.exists("C/BBS/.tulvexa-run") ? scratch_.read("C/BBS/.tulvexa-run")
                                                            : "";
    journals_.push_back(RunJournal::latest(now));
    on_disk_.push_back(RunJournal::latest(disk_bytes_of(path)));
    cuts_.push_back(left_by_a_power_cut(disk_bytes_of(path), now));
    if (on_line) {
      if (std::optional<int> status = on_line(line)) return *status;
    }
    if (line.find(" dir ") != std::string::npos) {
      scratch_.write("C/BBS/DIR.$$$", "MY_UPL~1.ZIP\r\n");
    } else if (line.starts_with("copy /Y ")) {
      scratch_.write("C/BBS/" + line.substr(line.find(' ', 8) + 1, 12), "publicity");
    } else if (line.find(" -z ") != std::string::npos) {
      scratch_.write("D/UP/My upload.zip", scratch_.read("D/UP/My upload.zip") + stamp_);
    }
    return 0;
  }

  // One whole run, answering the prompt with D:\UP; its locks go with it.
  int run() {
    Files files(dos_);
    FakeKeyboard keyboard(/*redirected=*/true);
    keyboard.type("D:\\UP\r");
    ZeroRandom zero;
    BatchRun run(screen_, keyboard, dos_, files, commands_, random ? *random : zero,
                 [] { return 0.0; });
    return run.run();
  }

  RandomSource* random = nullptr;  // every draw 0 when none

  const std::string stamp_ = std::string(100, '*');
  std::function<std::optional<int>(const std::string&)> on_line;
  std::vector<std::optional<JournalRecord>> journals_;  // as each command found it
  std::vector<std::optional<JournalRecord>> on_disk_;   // as synced when each command started
  std::vector<std::optional<JournalRecord>> cuts_;      // what a power cut then could leave
};

TEST_F(JournalledRun, EachCommandFindsTheFirstRecordSyncedAndItsOwnStepWritten) {
  // Two archives: the second one's first record must not spoil the first one's on the disk.
  scratch_.write("D/UP/second.zip", "another");
  on_line = [this](const std::string& line) -> std::optional<int> {
    if (line.find(" dir ") != std::string::npos) {
      scratch_.write("C/BBS/DIR.$$$", "MY_UPL~1.ZIP\r\nSECOND.ZIP\r\n");
    } else if (line.find("SECOND.ZIP -z ") != std::string::npos) {
      scratch_.write("D/UP/second.zip", "another" + stamp_);
    } else {
      return std::nullopt;
    }
    return 0;
  };
  journal_syncs().clear();
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(commands_.lines.size(), 8u);
  EXPECT_FALSE(journals_[0]);  // the listing: no archive in hand yet
  EXPECT_FALSE(journals_[1]);
  EXPECT_FALSE(on_disk_[1]);
  for (std::size_t first : {2, 5}) {
    fs::path path = first == 2 ? archive() : scratch_ / "D/UP/second.zip";
    JournalRecord expected{StampStep::CopyBeingMade, *host::plain_file_identity(path),
                           path.string(), first == 2 ? "D:\\UP\\MY_UPL~1.ZIP" : "D:\\UP\\SECOND.ZIP",
                           "AAAAAAAA.TXT"};
    for (StampStep step : {StampStep::CopyBeingMade, StampStep::MemberBeingAdded,
                         StampStep::CommentBeingSet}) {
      std::size_t at = first + static_cast<std::size_t>(step) - 1;
      JournalRecord written = expected;
      written.step = step;
      EXPECT_EQ(journals_[at], written) << commands_.lines[at];
      // Only the first record is synced: it, and nothing later, is sure to be on the disk,
      // whatever became of the slots written since.
      EXPECT_EQ(on_disk_[at], expected) << commands_.lines[at];
      EXPECT_EQ(cuts_[at], expected) << commands_.lines[at];
    }
  }
  // A power cut while the second archive's first record was being synced leaves the first's.
  ASSERT_FALSE(journal_syncs().empty());
  for (const JournalSync& sync : journal_syncs()) EXPECT_EQ(sync.cut, sync.before);
  EXPECT_FALSE(journal_left());
  EXPECT_FALSE(scratch_.exists("C/BBS/AAAAAAAA.TXT"));
}

TEST_F(JournalledRun, ARunErrorOnceTheArchiveWasHandedToPkzipKeepsTheJournalForTheNextRun) {
  on_line = [](const std::string& line) -> std::optional<int> {
    if (line.find(" -z ") != std::string::npos) throw RunError(host::DosError::IllegalFunctionCall);
    return std::nullopt;
  };
  EXPECT_THROW(run(), RunError);
  ASSERT_TRUE(journal_left());
  std::optional<JournalRecord> left = journal_.left_over();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->step, StampStep::CommentBeingSet);
  EXPECT_TRUE(scratch_.exists("C/BBS/AAAAAAAA.TXT"));

  // The next run sets the comment first, then finds the archive stamped.
  on_line = {};
  commands_.lines.clear();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(commands_.lines.front(), "pkzip -t D:\\UP\\MY_UPL~1.ZIP > nul");
  EXPECT_EQ(commands_.lines[1],
            "pkzip -k D:\\UP\\MY_UPL~1.ZIP -z < c:\\pcb\\main\\kelvadro.txt >> nul");
  EXPECT_EQ(commands_.lines.size(), 4u);  // and the two listing lines: the archive is skipped
  EXPECT_EQ(scratch_.read("D/UP/My upload.zip"), "archive" + stamp_);
  EXPECT_FALSE(journal_left());
  EXPECT_FALSE(scratch_.exists("C/BBS/AAAAAAAA.TXT"));
}

TEST_F(JournalledRun, ACopyThatCouldNotBeTakenOutAgainIsLeftForTheNextRunToTakeOut) {
  on_line = [](const std::string& line) -> std::optional<int> {
    if (line.find(" -z ") != std::string::npos || line.starts_with("pkzip -d")) return 4;
    return std::nullopt;
  };
  EXPECT_EQ(run(), BatchRun::kExitSomeFailed);
  ASSERT_TRUE(journal_left());
  std::optional<JournalRecord> left = journal_.left_over();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->step, StampStep::CopyBeingTakenOut);
  on_line = {};
  commands_.lines.clear();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(commands_.lines[1], "if exist D:\\UP\\MY_UPL~1.ZIP attrib -r D:\\UP\\MY_UPL~1.ZIP > nul");
  EXPECT_EQ(commands_.lines[2], "pkzip -d -k D:\\UP\\MY_UPL~1.ZIP AAAAAAAA.TXT > nul");
  EXPECT_FALSE(journal_left());
}

TEST_F(JournalledRun, AStampThatWouldNotHoldButWasTakenOutLeavesNoJournal) {
  on_line = [this](const std::string& line) -> std::optional<int> {
    if (line.find(" -z ") == std::string::npos) return std::nullopt;
    scratch_.write("D/UP/My upload.zip", "archive and another board's comment");
    return 0;
  };
  EXPECT_EQ(run(), BatchRun::kExitSomeFailed);
  EXPECT_EQ(commands_.lines.back(), "pkzip -d -k D:\\UP\\MY_UPL~1.ZIP AAAAAAAA.TXT > nul");
  EXPECT_FALSE(journal_left());
  EXPECT_FALSE(scratch_.exists("C/BBS/AAAAAAAA.TXT"));
}

TEST_F(JournalledRun, ARunErrorBeforePkzipLeavesNeitherCopyNorJournal) {
  // The copy is made, then its padding fails: the run error keeps nothing of the archive.
  on_line = [this](const std::string& line) -> std::optional<int> {
    if (!line.starts_with("copy")) return std::nullopt;
    scratch_.write("C/BBS/AAAAAAAA.TXT", "publicity");
    fs::permissions(scratch_ / "C/BBS/AAAAAAAA.TXT", fs::perms::owner_read);  // refuses a write
    return 0;
  };
  EXPECT_THROW(run(), RunError);
  EXPECT_FALSE(journal_left());
  EXPECT_FALSE(scratch_.exists("C/BBS/AAAAAAAA.TXT"));
}

TEST_F(JournalledRun, AStoppedRunThatCannotBeFinishedStopsThisOneBeforeItsListing) {
  stopped_at(StampStep::MemberBeingAdded);
  on_line = [](const std::string& line) -> std::optional<int> {
    if (line.starts_with("pkzip -d")) return 6;
    return std::nullopt;
  };
  EXPECT_EQ(run(), BatchRun::kExitSomeFailed);
  // The settling, the archive made writable and the take-out; no listing.
  EXPECT_EQ(commands_.lines.size(), 3u);
  EXPECT_TRUE(journal_left());
  EXPECT_TRUE(copy_left());
  EXPECT_EQ(scratch_.read("D/UP/My upload.zip"), "archive");
}

// The stopped run may have died of a command run in its own process on that archive: this run
// starts the archive's commands as programs of their own, and only that archive's.
TEST_F(JournalledRun, TheStoppedRunsArchiveIsKeptApartForThisRun) {
  EXPECT_EQ(run(), BatchRun::kExitOk);
  EXPECT_TRUE(commands_.kept_apart.empty());  // no journal: nothing kept apart
  JournalRecord record = stopped_at(StampStep::MemberBeingAdded);
  EXPECT_EQ(run(), BatchRun::kExitOk);
  EXPECT_EQ(commands_.kept_apart, std::vector<fs::path>{record.archive_host_path});
}

TEST_F(JournalledRun, AnUndoJournalBesideAnArchiveIsSettledBeforeItsTailIsRead) {
  scratch_.write("D/UP/.My upload.zip.pkzip-undo", "left by a pkzip that was killed");
  on_line = [this](const std::string& line) -> std::optional<int> {
    // pkzip completes the stamp that it finds cut short: the tail then tells it is stamped.
    if (!line.starts_with("pkzip -t")) return std::nullopt;
    EXPECT_TRUE(commands_.pins_of_lines.back() ==
                (std::vector<HeldFile>{{"MY_UPL~1.ZIP", archive()}}));
    scratch_.write("D/UP/My upload.zip", "archive" + stamp_);
    fs::remove(scratch_ / "D/UP/.My upload.zip.pkzip-undo");
    return 0;
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(commands_.lines.size(), 3u);
  EXPECT_EQ(commands_.lines[2], "pkzip -t D:\\UP\\MY_UPL~1.ZIP > nul");
  EXPECT_EQ(row(16), "* Skip MY_UPL~1.ZIP");
  // Kept apart: a journal beside it may be an uploader's, made to break what reads it.
  EXPECT_EQ(commands_.kept_apart, std::vector<fs::path>{archive()});
  // Without a journal beside it, no archive is settled.
  commands_.lines.clear();
  on_line = {};
  EXPECT_EQ(run(), 0);
  for (const std::string& line : commands_.lines) EXPECT_FALSE(line.starts_with("pkzip -t"));
}

// Runs whose stamps are one update under the upload folder's stamp journal (the board's key,
// the bundled interpreter), over uploads A.ZIP to N.ZIP: their list bounds the copies drawn at
// once below their number, so a run draws twice.
class DrawnAheadRun : public JournalledRun {
 protected:
  // Draws that differ from one to the next; each seed starts them at another place, the first
  // at the same one.
  class CountingRandom : public RandomSource {
   public:
    void seed(double) override { drawn_ = 1000 * seeds_++; }
    double next() override {
      double u = static_cast<double>(drawn_++) * 0.6180339887498949;
      return u - static_cast<double>(static_cast<long long>(u));
    }

   private:
    long long drawn_ = 0;
    long long seeds_ = 0;
  };

  DrawnAheadRun() {
    commands_.key = pkzip::BoardKey{};
    random = &counting_;
    working_folder() = {fs::canonical(scratch_ / "C/BBS"), {}, 0, {}};
    for (char c = 'A'; c < 'A' + kUploads; ++c) names_.push_back(std::string(1, c) + ".ZIP");
    on_line = [this](const std::string& line) -> std::optional<int> {
      if (cut_at_ && commands_.lines.size() == *cut_at_ + 1) throw PowerCut{};
      if (line.find(" dir ") != std::string::npos) {
        std::string list;
        for (const std::string& name : names_) list += name + "\r";
        scratch_.write("C/BBS/DIR.$$$", list);
        return 0;
      }
      if (line.starts_with("copy /Y ")) {
        working_folder().made_since_sync.insert(line.substr(line.find(' ', 8) + 1, 12));
      } else if (line.starts_with("pkzip -k ") && line.find(" -z ") == std::string::npos) {
        std::string copy = line.substr(line.rfind(".TXT") - 8, 12);
        added_.push_back({copy, fs::file_size(scratch_ / "C/BBS" / copy)});
      } else if (line.find(" -z ") != std::string::npos) {
        std::string name = line.substr(line.find("D:\\UP\\") + 6, 5);
        scratch_.write("D/UP/" + name, upload(name) + stamp_);
        return 0;
      }
      return std::nullopt;
    };
    fresh_uploads();
  }
  ~DrawnAheadRun() override { working_folder() = {}; }

  struct PowerCut {};
  static constexpr int kUploads = 14;

  static std::string upload(const std::string& name) { return "archive " + name; }
  void fresh_uploads() {
    for (const std::string& name : names_) scratch_.write("D/UP/" + name, upload(name));
  }
  // The copies in the working folder (12-character names ending in .TXT).
  std::set<std::string> copies_left() const {
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch_ / "C/BBS")) {
      std::string name = entry.path().filename().string();
      if (name.size() == 12 && name.ends_with(".TXT")) left.insert(name);
    }
    return left;
  }

  CountingRandom counting_;
  std::vector<std::string> names_;
  std::optional<std::size_t> cut_at_;  // the command (its index) that a power cut stops
  std::vector<std::pair<std::string, std::uintmax_t>> added_;  // each copy and its size, as added
};

TEST_F(DrawnAheadRun, EachArchiveGetsTheNameAndPaddingOfItsTurnWithOneSyncADraw) {
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(added_.size(), static_cast<std::size_t>(kUploads));
  // The same generator, drawn for each archive in its turn, as a run did before it drew ahead.
  CountingRandom alone;
  alone.seed(0);
  std::set<std::uintmax_t> unpadded;
  for (const auto& [copy, size] : added_) {
    PublicityCopy::Draw draw = PublicityCopy::draw(alone);
    EXPECT_EQ(copy, draw.characters + ".TXT");
    unpadded.insert(size - static_cast<std::uintmax_t>(draw.padding));
  }
  EXPECT_EQ(unpadded.size(), 1u);  // every copy is the publicity and its own padding
  // Two draws, one sync each; no stamp syncs a record of its own.
  EXPECT_EQ(working_folder().journal_syncs, 2);
  // A draw written over the names before it leaves no copy made under those names on the disk.
  ASSERT_EQ(working_folder().left_when_drawn.size(), 2u);
  for (const std::set<std::string>& left : working_folder().left_when_drawn) {
    EXPECT_TRUE(left.empty());
  }
  EXPECT_FALSE(journal_left());
  EXPECT_TRUE(copies_left().empty());
  for (const std::string& name : names_) EXPECT_EQ(scratch_.read("D/UP/" + name), upload(name) + stamp_);
}

// A power cut before each command of a run: what the disk may hold then is the journal as last
// synced and every copy made since the working folder's last sync. The next run leaves no
// copy and no journal, and every archive stamped once.
TEST_F(DrawnAheadRun, APowerCutAtAnyCommandLeavesNoCopyAndNoJournalAfterTheNextRun) {
  EXPECT_EQ(run(), 0);
  const std::size_t commands = commands_.lines.size();
  fs::path journal = fs::canonical(scratch_ / "C/BBS") / RunJournal::kName;
  for (std::size_t at = 0; at < commands; ++at) {
    fresh_uploads();
    commands_.lines.clear();
    working_folder().made_since_sync.clear();
    cut_at_ = at;
    std::string disk;
    std::set<std::string> may_be_left;
    try {
      run();
      ADD_FAILURE() << "no power cut at " << at;
    } catch (const PowerCut&) {
    }
    // What the end of the cut run did (it ran as the exception left) is undone: the disk is as
    // the cut left it. The journal was synced before its command; a journal never synced is none.
    disk = fs::exists(journal) ? disk_bytes_of(journal) : std::string();
    may_be_left = working_folder().made_since_sync;
    std::string where = "cut before " + commands_.lines.back();
    for (const std::string& copy : copies_left()) fs::remove(scratch_ / "C/BBS" / copy);
    fs::remove(journal);
    if (!disk.empty()) scratch_.write("C/BBS/.tulvexa-run", disk);
    for (const std::string& copy : may_be_left) scratch_.write("C/BBS/" + copy, "publicity");
    dos_.forget_name_tables();

    cut_at_.reset();
    commands_.lines.clear();
    EXPECT_EQ(run(), 0) << where;
    EXPECT_FALSE(journal_left()) << where;
    EXPECT_EQ(copies_left(), std::set<std::string>{}) << where;
    for (const std::string& name : names_) {
      EXPECT_EQ(scratch_.read("D/UP/" + name), upload(name) + stamp_) << where << ", " << name;
    }
  }
}

// The next run removes the copies that a stopped run drew, but not a file of the working
// folder that had such a name before the run drew it.
TEST_F(DrawnAheadRun, AFileThatHadADrawnNameBeforeIsLeftBe) {
  // The names the run draws: the first archive's copy, then the next ones.
  CountingRandom alone;
  alone.seed(0);
  std::vector<std::string> drawn;
  for (int i = 0; i < 3; ++i) drawn.push_back(PublicityCopy::draw(alone).characters + ".TXT");
  scratch_.write("C/BBS/" + drawn[1], "the sysop's own file");
  cut_at_ = 3;  // the first archive's add: its copy is made, the listing made two lines before
  EXPECT_THROW(run(), PowerCut);
  ASSERT_EQ(commands_.lines.back().substr(0, 9), "pkzip -k ");
  // A kill: the journal and the files as they are. One more file under a drawn name, as if the
  // run had made it.
  scratch_.write("C/BBS/" + drawn[2], "publicity");
  ASSERT_TRUE(scratch_.exists("C/BBS/" + drawn[0]));
  dos_.forget_name_tables();
  cut_at_.reset();
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(journal_left());
  EXPECT_FALSE(scratch_.exists("C/BBS/" + drawn[0]));
  EXPECT_FALSE(scratch_.exists("C/BBS/" + drawn[2]));
  EXPECT_EQ(scratch_.read("C/BBS/" + drawn[1]), "the sysop's own file");
}

// pkzip's real journal, left by a pkzip stopped once its journal is on the disk and before the
// archive's first byte changes, lies where the run looks for it.
class StopAtTheArchive : public pkzip::testing::PassThroughWriter {
 public:
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    if (fd != journal_fd_) ::_exit(9);
    return PassThroughWriter::write_at(fd, bytes, offset);
  }
  int create(const fs::path& path, mode_t mode, int& fd) override {
    int error = PassThroughWriter::create(path, mode, fd);
    journal_fd_ = fd;
    return error;
  }

 private:
  int journal_fd_ = -1;
};

TEST(UndoJournalName, IsWherePkzipLeavesItsJournalForShortAndOverlongNames) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"FILE.ZIP", "FILE.ZIP"},
      {"My upload.zip", "MY_UPL~1.ZIP"},
      {std::string(240, 'a') + ".zip", "AAAAAA~1.ZIP"},  // a journal name over 255 bytes
  };
  for (const auto& [host_name, dos_name] : names) {
    ScratchFolder scratch;
    host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("D")), scratch / "D");
    scratch.write("D/X.TXT", "member");
    scratch.write("D/Y.TXT", "another");
    std::string out;
    pkzip::PosixFileWriter writer;
    ASSERT_EQ(pkzip::run(dos, {"NEW.ZIP", "X.TXT"}, -1, writer, out, out), 0) << out;
    fs::rename(scratch / "D/NEW.ZIP", scratch / "D" / host_name);
    dos.forget_name_tables();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StopAtTheArchive stop;
      std::string ignored;
      pkzip::run(dos, {dos_name, "Y.TXT"}, -1, stop, ignored, ignored);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << host_name;
    fs::path archive = scratch / "D" / host_name;
    EXPECT_TRUE(fs::exists(UndoJournals::beside(archive))) << host_name;
    // The run sees it, and asks pkzip to settle it.
    FakeCommands commands;
    EXPECT_EQ(UndoJournals::settle_if_left(
                  commands, {"D:\\" + dos_name, dos_name, HeldFile{dos_name, archive}}),
              0);
    EXPECT_EQ(commands.lines, std::vector<std::string>{"pkzip -t D:\\" + dos_name + " > nul"});
  }
}

}  // namespace
