// The stamp of an archive that a run holds: the add stages the copy in the folder's stamp
// journal, the comment writes both in one update with two syncs, taking the copy out undoes the
// whole stamp byte for byte, and a journal is applied only when it is sealed with the board's
// key and matches the archive it names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/dos/dos_file_system.h"
#include "pkzip/pkzip.h"
#include "pkzip/stamp.h"
#include "pkzip/updating/board_key.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip/updating/stamp_journal.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace pkzip::testing;

constexpr time_t kOldDate = 946684800;
const std::string kComment = "\x1b[1;33m\xc9\xcd\xbb board \xc8\xcd\xbc\x1b[0m\r\n";

// The real writer, counting what it does.
class CountingWriter final : public FileWriter {
 public:
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    ++writes;
    return real_.write_at(fd, bytes, offset);
  }
  int truncate(int fd, uint64_t size) override { return real_.truncate(fd, size); }
  int sync(int fd) override {
    ++syncs;
    return real_.sync(fd);
  }
  int set_mtime(int fd, const timespec& mtime) override { return real_.set_mtime(fd, mtime); }
  int create(const fs::path& path, mode_t mode, int& fd) override {
    ++names_changed;
    return real_.create(path, mode, fd);
  }
  int create_unnamed(const fs::path& folder, mode_t mode, int& fd) override {
    ++names_changed;
    return real_.create_unnamed(folder, mode, fd);
  }
  int publish(int fd, const fs::path& path) override {
    ++names_changed;
    return real_.publish(fd, path);
  }
  int rename_new(const fs::path& from, const fs::path& to) override {
    ++names_changed;
    return real_.rename_new(from, to);
  }
  int remove(const fs::path& path) override {
    if (fs::exists(path)) ++names_changed;
    return real_.remove(path);
  }

  int writes = 0;
  int syncs = 0;
  int names_changed = 0;

 private:
  PosixFileWriter real_;
};

class HeldStamp : public ::testing::Test {
 public:
  void SetUp() override {
    Update make;
    for (const char* name : {"FIRST.TXT", "MIDDLE.TXT", "LAST.TXT"}) {
      make.members.push_back(member_of(scratch_.path(), name, std::string(3000, name[0])));
    }
    make.comment = "old comment";
    ASSERT_TRUE(update_archive(real_, archive_, make).ok());
    original_ = slurp(archive_);
    copy_ = member_of(scratch_.path(), "Q7ZK03LB.TXT", "the board's publicity");
    // What the stamp must make: the copy and the comment as one update of an unheld archive.
    Update both;
    both.keep_date = true;
    both.members.push_back(copy_);
    both.comment = kComment;
    ASSERT_TRUE(update_archive(real_, archive_, both).ok());
    stamped_ = slurp(archive_);
    fs::remove(archive_);
    put(archive_, original_);
    set_mtime(archive_, kOldDate);
    fs::create_directories(board_);
    auto key = load_or_make_board_key(board_ / "tulvexa.key");
    ASSERT_TRUE(key.ok()) << key.failure().message;
    held_ = hold(archive_, *key);
  }

  static HeldArchive hold(const fs::path& archive, const BoardKey& key) {
    host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    HeldArchive held;
    held.identity = identity_of(fd.get()).value_or(host::FileIdentity{});
    held.key = key;
    return held;
  }

  Update add() const {
    Update u;
    u.keep_date = true;
    u.members.push_back(copy_);
    return u;
  }
  static Update comment() {
    Update u;
    u.keep_date = true;
    u.comment = kComment;
    return u;
  }
  static Update take_out() {
    Update u;
    u.keep_date = true;
    u.deletions = {"Q7ZK03LB.TXT"};
    return u;
  }

  Expected<UpdateReport> run(const Update& update, FileWriter& writer) {
    return update_archive(writer, archive_, update, {}, nullptr, &held_);
  }
  Expected<UpdateReport> run(const Update& update) { return run(update, real_); }

  // The folder's journal as a look finds it.
  std::optional<StampHeader> journal() {
    auto opened = StampJournal::open(real_, scratch_.path(), held_.key, false);
    EXPECT_TRUE(opened.ok());
    if (!opened || opened->found() != StampJournal::Found::Sound) return std::nullopt;
    return opened->header();
  }
  StampState journal_state() {
    auto header = journal();
    EXPECT_TRUE(header.has_value());
    return header ? header->state : StampState::Clear;
  }

  void expect_original(const std::string& where) {
    EXPECT_EQ(slurp(archive_), original_) << where;
    EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate) << where;
  }

  ScratchFolder scratch_;
  fs::path archive_ = scratch_ / "FILE.ZIP";
  fs::path board_ = scratch_ / "board";
  fs::path journal_path_ = scratch_ / std::string(kStampJournalName);
  PosixFileWriter real_;
  HeldArchive held_;
  NewMember copy_;
  std::string original_, stamped_;
};

TEST_F(HeldStamp, TheAddStagesAndTheCommentWritesBothInOneUpdateWithTwoSyncs) {
  CountingWriter adding;
  auto added = run(add(), adding);
  ASSERT_TRUE(added.ok()) << added.failure().message;
  EXPECT_TRUE(added->staged);
  // The archive is not touched by the add; the journal is made once, with its folder.
  expect_original("after the add");
  auto header = journal();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->state, StampState::Staged);
  EXPECT_EQ(header->archive_name, "FILE.ZIP");
  EXPECT_EQ(header->copy_name, "Q7ZK03LB.TXT");
  EXPECT_EQ(header->archive, held_.identity);

  CountingWriter commenting;
  auto commented = run(comment(), commenting);
  ASSERT_TRUE(commented.ok()) << commented.failure().message;
  EXPECT_EQ(slurp(archive_), stamped_);
  EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate);
  EXPECT_EQ(journal_state(), StampState::Complete);
  LibzipView view = libzip_view(archive_);
  EXPECT_FALSE(view.error) << *view.error;
  EXPECT_EQ(view.comment, kComment);
  EXPECT_EQ(view.data["Q7ZK03LB.TXT"], "the board's publicity");

  // The journal of the stamp and the archive: one sync each, and no name made or removed.
  EXPECT_EQ(commenting.syncs, 2);
  EXPECT_EQ(commenting.names_changed, 0);
  EXPECT_EQ(adding.syncs, 0 + 2) << "only the first add of a folder makes its journal";

  // Once the run has checked and cleared it, the next stamp of the folder reuses the journal:
  // no sync and no name at the add.
  auto opened = StampJournal::open(real_, scratch_.path(), held_.key, false);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->clear(real_).ok());
  fs::path second = scratch_ / "SECOND.ZIP";
  put(second, original_);
  HeldArchive held_second = hold(second, held_.key);
  CountingWriter again;
  ASSERT_TRUE(update_archive(again, second, add(), {}, nullptr, &held_second).ok());
  EXPECT_EQ(again.syncs, 0);
  EXPECT_EQ(again.names_changed, 0);
}

// The comment writes the old directory anew after the copy: an add that did not change the
// archive's change time (no -k, so no probe of its date) must not have it skip the directory.
TEST_F(HeldStamp, EveryMemberIsKeptWhetherTheAddAndTheCommentKeepTheDateOrNot) {
  for (bool add_keeps : {false, true}) {
    for (bool comment_keeps : {false, true}) {
      std::string where = std::string("add ") + (add_keeps ? "-k" : "without -k") + ", comment " +
                          (comment_keeps ? "-k" : "without -k");
      fs::remove(journal_path_);
      put(archive_, original_);
      Update a = add();
      a.keep_date = add_keeps;
      Update c = comment();
      c.keep_date = comment_keeps;
      ASSERT_TRUE(run(a).ok()) << where;
      auto commented = run(c);
      ASSERT_TRUE(commented.ok()) << where << ": " << commented.failure().message;
      LibzipView view = libzip_view(archive_);
      EXPECT_FALSE(view.error) << where << ": " << *view.error;
      EXPECT_EQ(view.data.size(), 4u) << where;
      EXPECT_EQ(view.data["MIDDLE.TXT"], std::string(3000, 'M')) << where;
      EXPECT_EQ(view.comment, kComment) << where;
    }
  }
}

TEST_F(HeldStamp, TakingTheCopyOutUndoesTheWholeStampByteForByte) {
  // After the add alone, after the comment, and after the comment with its Complete mark lost
  // (the journal still Committing).
  for (int reached : {1, 2, 3}) {
    std::string where = "stamp reached step " + std::to_string(reached);
    fs::remove(journal_path_);
    put(archive_, original_);
    set_mtime(archive_, kOldDate);
    ASSERT_TRUE(run(add()).ok()) << where;
    if (reached >= 2) {
      ASSERT_TRUE(run(comment()).ok()) << where;
    }
    if (reached == 3) {
      auto opened = StampJournal::open(real_, scratch_.path(), held_.key, false);
      ASSERT_TRUE(opened.ok());
      ASSERT_TRUE(opened->mark(real_, StampState::Committing).ok());
    }
    auto undone = run(take_out());
    ASSERT_TRUE(undone.ok()) << where << ": " << undone.failure().message;
    EXPECT_TRUE(undone->stamp_undone) << where;
    expect_original(where);
    EXPECT_EQ(journal_state(), StampState::Clear) << where;
    // With the journal clear, a take-out is a delete as for any archive.
    auto again = run(take_out());
    ASSERT_FALSE(again.ok()) << where;
    EXPECT_EQ(again.failure().kind, FailureKind::CannotOpen) << where;
  }
}

TEST_F(HeldStamp, SettlingForgetsAStagedAddAndLeavesACompleteStampForTheRun) {
  ASSERT_TRUE(run(add()).ok());
  Recovery recovered = Recovery::Nothing;
  auto settled = settle_archive(real_, archive_, {}, &recovered, &held_);
  ASSERT_TRUE(settled.ok()) << settled.failure().message;
  EXPECT_EQ(*settled, Recovery::StampRolledBack);
  expect_original("a staged add settled");
  EXPECT_EQ(journal_state(), StampState::Clear);
  // The comment then has no staged add to commit: it sets the comment alone, as for any archive.

  ASSERT_TRUE(run(add()).ok());
  ASSERT_TRUE(run(comment()).ok());
  settled = settle_archive(real_, archive_, {}, nullptr, &held_);
  ASSERT_TRUE(settled.ok()) << settled.failure().message;
  EXPECT_EQ(*settled, Recovery::StampComplete);
  EXPECT_EQ(slurp(archive_), stamped_);
  EXPECT_EQ(journal_state(), StampState::Complete);
  // An add or a comment while the stamp awaits the run's check is refused, unchanged.
  for (const Update& update : {add(), comment()}) {
    auto refused = run(update);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().kind, FailureKind::StampUnsettled);
    EXPECT_EQ(slurp(archive_), stamped_);
  }
}

// What may lie in the upload folder instead of the journal the board wrote.
struct Tampering {
  const char* what;
  std::function<void(HeldStamp&)> apply;
};

void flip_journal_byte(const fs::path& journal, uint64_t at) {
  std::string bytes = slurp(journal);
  ASSERT_LT(at, bytes.size());
  bytes[at] ^= 0x20;
  host::UniqueFd fd(::open(journal.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::pwrite(fd.get(), bytes.data() + at, 1, static_cast<off_t>(at)), 1);
}

TEST_F(HeldStamp, AJournalIsAppliedOnlyWhenSealedWithTheBoardsKeyAndMatchingItsArchive) {
  const Tampering tamperings[] = {
      {"a byte of its header changed",
       [](HeldStamp& t) { flip_journal_byte(t.journal_path_, 60); }},
      {"a byte of its undo data changed",
       [](HeldStamp& t) { flip_journal_byte(t.journal_path_, fs::file_size(t.journal_path_) - 9); }},
      {"sealed with another key",
       [](HeldStamp& t) {
         BoardKey other = t.held_.key;
         other.bytes[0] ^= 1;
         t.held_.key = other;
       }},
      {"its archive rewritten in place as another upload",
       [](HeldStamp& t) {
         std::string other = t.original_;
         other[other.size() - 3] ^= 1;  // in the old comment
         host::UniqueFd fd(::open(t.archive_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         ASSERT_EQ(::write(fd.get(), other.data(), other.size()),
                   static_cast<ssize_t>(other.size()));
       }},
      {"its archive rewritten in place with a byte of its end record zeroed",
       [](HeldStamp& t) {
         // A zero inside the old bytes is data, never the hole a power cut leaves.
         std::string other = t.original_;
         size_t end = other.rfind(std::string("PK\x05\x06", 4));
         ASSERT_NE(end, std::string::npos);
         // A byte that the stamped archive does not hold as zero either.
         while (end < other.size() && (other[end] == 0 || t.stamped_[end] == 0)) ++end;
         ASSERT_LT(end, other.size());
         other[end] = 0;
         host::UniqueFd fd(::open(t.archive_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         ASSERT_EQ(::write(fd.get(), other.data(), other.size()),
                   static_cast<ssize_t>(other.size()));
       }},
  };
  for (const Tampering& t : tamperings) {
    for (bool settle : {false, true}) {
      std::string where = std::string(t.what) + (settle ? ", then pkzip -t" : ", then the take-out");
      fs::remove(journal_path_);
      put(archive_, original_);
      set_mtime(archive_, kOldDate);
      BoardKey key = held_.key;
      ASSERT_TRUE(run(add()).ok()) << where;
      ASSERT_TRUE(run(comment()).ok()) << where;
      t.apply(*this);
      set_mtime(archive_, kOldDate + 86400);
      std::string before = slurp(archive_);
      std::string journal_before = slurp(journal_path_);
      std::optional<Failure> outcome;
      if (settle) {
        auto settled = settle_archive(real_, archive_, {}, nullptr, &held_);
        if (!settled) outcome = settled.failure();
      } else {
        auto undone = run(take_out());
        if (!undone) outcome = undone.failure();
      }
      ASSERT_TRUE(outcome.has_value()) << where << ": applied";
      EXPECT_EQ(outcome->kind, FailureKind::StampUnsettled) << where << ": " << outcome->message;
      EXPECT_EQ(slurp(archive_), before) << where;
      EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate + 86400) << where;
      EXPECT_EQ(slurp(journal_path_), journal_before) << where << ": the journal is left as found";
      held_.key = key;
    }
  }
}

// A kill while the comment writes its undo record under the staged add's header (the header
// that seals the new record comes last) leaves a sealed Staged header over a payload that no
// longer matches. A staged add never touched the archive: it is forgotten, never set aside as
// a journal of unknown origin, and never committed.
TEST_F(HeldStamp, AStagedAddWhosePayloadAKillCutShortIsForgottenNotSetAside) {
  for (bool settle : {true, false}) {
    std::string where = settle ? "pkzip -t" : "the comment, then the take-out";
    fs::remove(journal_path_);
    put(archive_, original_);
    set_mtime(archive_, kOldDate);
    ASSERT_TRUE(run(add()).ok()) << where;
    flip_journal_byte(journal_path_, fs::file_size(journal_path_) - 1);
    EXPECT_EQ(journal_state(), StampState::Staged) << where;
    if (settle) {
      auto settled = settle_archive(real_, archive_, {}, nullptr, &held_);
      ASSERT_TRUE(settled.ok()) << where << ": " << settled.failure().message;
      EXPECT_EQ(*settled, Recovery::StampRolledBack) << where;
    } else {
      EXPECT_FALSE(run(comment()).ok()) << where << ": a torn staged add was committed";
      EXPECT_TRUE(run(take_out()).ok()) << where;
    }
    expect_original(where);
    EXPECT_EQ(journal_state(), StampState::Clear) << where;
  }
}

// A kill between the journal's making and its first header leaves it shorter than a header:
// no stamp was ever staged there, so the next stamp seals it as its own.
TEST_F(HeldStamp, AJournalCutShortAtItsMakingIsClearNotSetAside) {
  fs::remove(journal_path_);
  { host::UniqueFd made(::open(journal_path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }
  EXPECT_EQ(journal_state(), StampState::Clear);
  ASSERT_TRUE(run(add()).ok());
  ASSERT_TRUE(run(comment()).ok());
  EXPECT_EQ(slurp(archive_), stamped_);
  EXPECT_EQ(journal_state(), StampState::Complete);
}

TEST_F(HeldStamp, AnArchiveThatIsGoneOrAnotherFileIsRefusedAndNothingIsMade) {
  const std::pair<const char*, std::function<void(HeldStamp&)>> changes[] = {
      {"deleted", [](HeldStamp& t) { fs::remove(t.archive_); }},
      {"replaced by a re-upload",
       [](HeldStamp& t) {
         put(t.scratch_ / "upload.tmp", t.original_);
         fs::rename(t.scratch_ / "upload.tmp", t.archive_);
       }},
  };
  for (const auto& [what, change] : changes) {
    // Before the add, and between the add and the comment.
    for (bool added : {false, true}) {
      std::string where = std::string(what) + (added ? " after the add" : " before the add");
      fs::remove(journal_path_);
      fs::remove(archive_);
      put(archive_, original_);
      held_ = hold(archive_, held_.key);
      if (added) {
        ASSERT_TRUE(run(add()).ok()) << where;
      }
      change(*this);
      std::optional<std::string> before;
      if (fs::exists(archive_)) before = slurp(archive_);
      for (const Update& update : {add(), comment(), take_out()}) {
        auto refused = run(update);
        ASSERT_FALSE(refused.ok()) << where;
        EXPECT_EQ(refused.failure().kind, FailureKind::NotHeld) << where;
      }
      auto settled = settle_archive(real_, archive_, {}, nullptr, &held_);
      ASSERT_FALSE(settled.ok()) << where;
      EXPECT_EQ(settled.failure().kind, FailureKind::NotHeld) << where;
      EXPECT_EQ(fs::exists(archive_), before.has_value()) << where;
      if (before) {
        EXPECT_EQ(slurp(archive_), *before) << where;
      }
    }
  }
}

TEST_F(HeldStamp, TheFolderKeepsOneJournalForEveryStamp) {
  struct stat first {};
  for (const char* name : {"ONE.ZIP", "TWO.ZIP", "THREE.ZIP"}) {
    fs::path archive = scratch_ / name;
    put(archive, original_);
    HeldArchive held = hold(archive, held_.key);
    ASSERT_TRUE(update_archive(real_, archive, add(), {}, nullptr, &held).ok()) << name;
    ASSERT_TRUE(update_archive(real_, archive, comment(), {}, nullptr, &held).ok()) << name;
    EXPECT_EQ(slurp(archive), stamped_) << name;
    auto opened = StampJournal::open(real_, scratch_.path(), held_.key, false);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->clear(real_).ok());
    struct stat st {};
    ASSERT_EQ(::stat(journal_path_.c_str(), &st), 0);
    if (first.st_ino == 0) first = st;
    EXPECT_EQ(st.st_ino, first.st_ino) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch_.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names.count(std::string(kStampJournalName)), 1u);
  for (const std::string& name : names) {
    EXPECT_FALSE(name.ends_with(".pkzip-undo")) << name;
  }
}

// ---- A restamp: the copies of the board's former publicity go out in the same stamp. ----

const std::string kOldAd = "Call the Old Board, 555-0100, 300-2400 baud\r\n";
const std::string kOlderAd = "\x1b[1;31mOLDER BOARD\x1b[0m ANSI screen\r\n";

// A copy as a run made it: the file, its last byte made zero or not, then `zeros` zero bytes.
std::string copy_of(const std::string& file, size_t zeros, bool last_zeroed) {
  std::string bytes = file;
  if (last_zeroed) bytes.back() = '\0';
  return bytes + std::string(zeros, '\0');
}

OldPublicity former(const std::string& named, const std::string& bytes) {
  return OldPublicity{named, named.substr(named.size() - 3), bytes};
}

struct RestampCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> members;  // in file order
  std::vector<std::string> taken_out;
};

TEST_F(HeldStamp, ARestampTakesTheOldCopiesOutInTheSameStampAndItsUndoPutsThemBack) {
  const std::string other(kOldAd.size(), 'x');
  std::string near_miss = copy_of(kOldAd, 3, false);
  near_miss[5] ^= 0x20;  // one letter's case: the same size, other data
  const RestampCase cases[] = {
      {"a copy padded with zeros, members after it",
       {{"FIRST.TXT", "first"}, {"ABCD1234.TXT", copy_of(kOldAd, 5, false)}, {"LAST.TXT", "last"}},
       {"ABCD1234.TXT"}},
      {"the last byte made zero, no padding",
       {{"FIRST.TXT", "first"}, {"Z9Y8X7W6.TXT", copy_of(kOldAd, 0, true)}, {"LAST.TXT", "last"}},
       {"Z9Y8X7W6.TXT"}},
      {"the last byte made zero and 77 zeros, last in the file",
       {{"FIRST.TXT", "first"}, {"00000000.TXT", copy_of(kOldAd, 77, true)}},
       {"00000000.TXT"}},
      {"two copies of two former files, one first in the file",
       {{"AAAAAAAA.ANS", copy_of(kOlderAd, 12, true)},
        {"FIRST.TXT", "first"},
        {"BBBBBBBB.TXT", copy_of(kOldAd, 40, true)},
        {"LAST.TXT", "last"}},
       {"AAAAAAAA.ANS", "BBBBBBBB.TXT"}},
      {"copies in shape only, or in data only: all kept",
       {{"FIRST.TXT", "first"},
        {"CCCCCCCC.TXT", copy_of(kOldAd, 78, true)},  // one zero too many
        {"DDDDDDDD.TXT", near_miss},
        {"EEEEEEEE.TXT", other},
        {"ADVERT.TXT", copy_of(kOldAd, 1, true)},
        {"ffffffff.txt", copy_of(kOldAd, 1, true)},
        {"GGGGGGG.TXT", copy_of(kOldAd, 1, true)},
        {"HHHHHHHH.ANS", copy_of(kOldAd, 1, true)},  // the other file's extension
        {"IIIIIIII.TXT", copy_of(kOlderAd, 1, true)},
        {"LAST.TXT", "last"}},
       {}},
  };
  for (const RestampCase& c : cases) {
    std::string where = c.what;
    fs::remove(journal_path_);
    fs::remove(archive_);
    Update make;
    for (const auto& [name, bytes] : c.members) {
      make.members.push_back(member_of(scratch_.path(), name, bytes));
    }
    make.comment = "old comment";
    ASSERT_TRUE(update_archive(real_, archive_, make).ok()) << where;
    std::string original = slurp(archive_);
    auto raw_before = raw_members(archive_);
    ASSERT_TRUE(raw_before.has_value()) << where;
    // What the stamp must make: the old copies out, the copy in and the comment, as one
    // update of an unheld archive.
    Update whole;
    whole.keep_date = true;
    whole.members.push_back(copy_);
    whole.deletions = c.taken_out;
    whole.comment = kComment;
    ASSERT_TRUE(update_archive(real_, archive_, whole).ok()) << where;
    std::string expected = slurp(archive_);
    fs::remove(archive_);
    put(archive_, original);
    set_mtime(archive_, kOldDate);
    held_ = hold(archive_, held_.key);

    Update restamp = add();
    restamp.old_publicity = {former("C:\\ADS\\OLD.TXT", kOldAd), former("C:\\ADS\\OLDER.ANS", kOlderAd)};
    auto added = run(restamp);
    ASSERT_TRUE(added.ok()) << where << ": " << added.failure().message;
    EXPECT_TRUE(added->staged) << where;
    EXPECT_EQ(slurp(archive_), original) << where << ": the add touched the archive";
    auto look = look_at_stamp(scratch_.path(), held_.key);
    ASSERT_TRUE(look.ok()) << where;
    EXPECT_EQ(look->taken_out, c.taken_out) << where;

    ASSERT_TRUE(run(comment()).ok()) << where;
    EXPECT_EQ(slurp(archive_), expected) << where;
    EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate) << where;
    LibzipView view = libzip_view(archive_);
    EXPECT_FALSE(view.error) << where << ": " << *view.error;
    EXPECT_EQ(view.comment, kComment) << where;
    EXPECT_EQ(view.data["Q7ZK03LB.TXT"], "the board's publicity") << where;
    // Every other member byte for byte as it was, wherever it lies now.
    auto raw_after = raw_members(archive_);
    ASSERT_TRUE(raw_after.has_value()) << where;
    EXPECT_EQ(raw_after->size(), raw_before->size() - c.taken_out.size() + 1) << where;
    for (const auto& [name, raw] : *raw_before) {
      bool out = std::find(c.taken_out.begin(), c.taken_out.end(), name) != c.taken_out.end();
      EXPECT_EQ(raw_after->count(name), out ? 0u : 1u) << where << ": " << name;
      if (!out && raw_after->count(name)) {
        EXPECT_EQ(raw_after->at(name), raw) << where << ": " << name;
      }
    }

    auto undone = run(take_out());
    ASSERT_TRUE(undone.ok()) << where << ": " << undone.failure().message;
    EXPECT_EQ(slurp(archive_), original) << where << ": the undo";
    EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate) << where;
    EXPECT_EQ(journal_state(), StampState::Clear) << where;
  }
}

TEST(BoardKey, IsMadeOnceAndRefusedWhenOthersMayReadIt) {
  ScratchFolder scratch;
  fs::path path = scratch / "tulvexa.key";
  auto made = load_or_make_board_key(path);
  ASSERT_TRUE(made.ok()) << made.failure().message;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = load_or_make_board_key(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->bytes, made->bytes);
  EXPECT_NE(made->bytes, BoardKey{}.bytes);

  ::chmod(path.c_str(), 0640);
  EXPECT_FALSE(load_or_make_board_key(path).ok());
  ::chmod(path.c_str(), 0600);
  fs::create_symlink(path, scratch / "link.key");
  EXPECT_FALSE(load_board_key(scratch / "link.key").ok());
  put(scratch / "short.key", "0123");
  ::chmod((scratch / "short.key").c_str(), 0600);
  EXPECT_FALSE(load_board_key(scratch / "short.key").ok());
  EXPECT_FALSE(load_board_key(scratch / "missing.key").ok());
  EXPECT_FALSE(fs::exists(scratch / "missing.key"));
}

// The command lines of a run, with the archive handed over as a run hands it: their statuses
// are what the run reads.
TEST(HeldStampLines, TheRunsLinesStampUndoAndRefuseWithTheirStatuses) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "C/W");
  fs::create_directories(scratch / "D/UP");
  fs::path archive = scratch / "D/UP/file.zip";
  Update make;
  make.members.push_back(member_of(scratch.path(), "OLD.TXT", "old"));
  PosixFileWriter writer;
  ASSERT_TRUE(update_archive(writer, archive, make).ok());
  std::string original = slurp(archive);
  put(scratch / "C/W/Q7ZK03LB.TXT", "publicity");
  put(scratch / "comment", kComment);
  fs::path key_path = scratch / "C/.tulvexa-key";
  ASSERT_TRUE(load_or_make_board_key(key_path).ok());

  auto line = [&](const std::vector<std::string>& words, std::string* said = nullptr) {
    host::UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<host::FileIdentity> identity =
        file.valid() ? identity_of(file.get()) : std::optional<host::FileIdentity>(host::FileIdentity{1, 2, 3});
    host::PinnedName pin{"FILE.ZIP", archive, identity, key_path};
    host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("CD")), scratch / "C/W", {pin});
    host::UniqueFd input(::open((scratch / "comment").c_str(), O_RDONLY | O_CLOEXEC));
    std::string out, err;
    int status = run(dos, words, input.get(), writer, out, err);
    if (said) *said = out + err;
    return status;
  };
  const std::vector<std::string> add = {"-k", "D:\\UP\\FILE.ZIP", "Q7ZK03LB.TXT"};
  const std::vector<std::string> comment = {"-k", "D:\\UP\\FILE.ZIP", "-z"};
  const std::vector<std::string> take_out = {"-d", "-k", "D:\\UP\\FILE.ZIP", "Q7ZK03LB.TXT"};

  std::string said;
  EXPECT_EQ(line(add, &said), 0) << said;
  EXPECT_EQ(slurp(archive), original);
  EXPECT_EQ(line(comment, &said), 0) << said;
  EXPECT_EQ(libzip_view(archive).comment, kComment);
  EXPECT_EQ(line(take_out, &said), 0) << said;
  EXPECT_NE(said.find("the stamp of Q7ZK03LB.TXT was undone"), std::string::npos) << said;
  EXPECT_EQ(slurp(archive), original);

  // A restamp's add names the former publicity file; its copy goes with the comment, and the
  // take-out of the new copy puts it back.
  put(scratch / "C/OLD.TXT", "old publicity");
  Update with_old;
  with_old.members.push_back(member_of(scratch.path(), "K3M9P2Q1.TXT", std::string("old publicit") + '\0'));
  ASSERT_TRUE(update_archive(writer, archive, with_old).ok());
  std::string with_old_copy = slurp(archive);
  std::vector<std::string> restamp = add;
  restamp.insert(restamp.end(), {"-o", "C:\\OLD.TXT"});
  EXPECT_EQ(line(restamp, &said), 0) << said;
  EXPECT_NE(said.find("pkzip: D:\\UP\\FILE.ZIP: takes out K3M9P2Q1.TXT, a copy of C:\\OLD.TXT, "
                      "staged for the comment that follows"),
            std::string::npos)
      << said;
  EXPECT_EQ(slurp(archive), with_old_copy);
  EXPECT_EQ(line(comment, &said), 0) << said;
  LibzipView view = libzip_view(archive);
  EXPECT_EQ(view.data.count("K3M9P2Q1.TXT"), 0u);
  EXPECT_EQ(view.data.count("Q7ZK03LB.TXT"), 1u);
  EXPECT_EQ(line(take_out, &said), 0) << said;
  EXPECT_EQ(slurp(archive), with_old_copy);
  // A former publicity file that cannot be read: status 3, nothing staged.
  restamp.back() = "C:\\GONE.TXT";
  EXPECT_EQ(line(restamp, &said), 3) << said;
  EXPECT_EQ(slurp(archive), with_old_copy);

  // A key that others may read is no key: nothing is changed.
  ::chmod(key_path.c_str(), 0644);
  EXPECT_EQ(line(add, &said), 7) << said;
  ::chmod(key_path.c_str(), 0600);

  // An upload deleted before the add, or before the comment, is not made again.
  fs::remove(archive);
  for (const auto& words : {add, comment, take_out, std::vector<std::string>{"-t", "D:\\UP\\FILE.ZIP"}}) {
    EXPECT_EQ(line(words, &said), 8) << said;
    EXPECT_FALSE(fs::exists(archive)) << said;
  }
}

}  // namespace
}  // namespace pkzip
