// A run's stamp is two updates: the add leaves its journal as the record of the state it checked
// and wrote, and the comment that follows reads neither the directory nor a local record again
// while the archive is exactly that state. A record that names any other state costs a full check; nothing is left
// once the comment is set or the archive settled; a kill or a power cut anywhere in the stamp
// leaves the archive as it was, with the copy in, or stamped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Where the local record of the member named `name` begins.
size_t local_record_of(const std::string& archive, const std::string& name) {
  for (size_t at = archive.find("PK\x03\x04"); at != std::string::npos;
       at = archive.find("PK\x03\x04", at + 4)) {
    if (archive.compare(at + 30, name.size(), name) == 0) return at;
  }
  ADD_FAILURE() << "no local record of " << name;
  return 0;
}

class StampRecord : public ::testing::Test {
 public:
  void SetUp() override {
    // Three members made by pkzip itself, then an old comment.
    Update make;
    for (const char* name : {"FIRST.TXT", "MIDDLE.TXT", "LAST.TXT"}) {
      make.members.push_back(member_of(scratch_.path(), name, std::string(3000, name[0])));
    }
    make.comment = "old comment";
    PosixFileWriter real;
    ASSERT_TRUE(update_archive(real, archive_, make).ok());
    original_ = slurp(archive_);
    copy_ = member_of(scratch_.path(), "Q7ZK03LB.TXT", "the board's publicity");
    reset();
    // What the two updates make without any record between them.
    ASSERT_TRUE(update_archive(real, archive_, add(false)).ok());
    added_ = slurp(archive_);
    ASSERT_TRUE(update_archive(real, archive_, comment()).ok());
    stamped_ = slurp(archive_);
    reset();
  }

  void reset() {
    fs::remove(journal_);
    put(archive_, original_);
    set_mtime(archive_, kOldDate);
  }

  Update add(bool comment_follows = true) const {
    Update u;
    u.keep_date = true;
    u.members.push_back(copy_);
    u.comment_follows = comment_follows;
    return u;
  }
  static Update comment() {
    Update u;
    u.keep_date = true;
    u.comment = kComment;
    return u;
  }

  // The record as the add would write it for the archive as it is now (a forger's record).
  void write_record(const std::function<void(pkzip::CheckedState&)>& change = {}) {
    std::string bytes = slurp(archive_);
    struct stat st {};
    ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
    pkzip::CheckedState state;
    state.device = st.st_dev;
    state.inode = st.st_ino;
    state.size = bytes.size();
    state.ctime = st.st_ctim;
    size_t end_record = bytes.rfind("PK\x05\x06");
    ASSERT_NE(end_record, std::string::npos);
    state.directory_offset = static_cast<unsigned char>(bytes[end_record + 16]) |
                             static_cast<unsigned char>(bytes[end_record + 17]) << 8 |
                             static_cast<unsigned char>(bytes[end_record + 18]) << 16;
    TailHash hash;
    hash.add(std::string_view(bytes).substr(state.directory_offset));
    state.tail_hash = hash.value();
    if (change) change(state);
    host::UniqueFd fd(::open(journal_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    PosixFileWriter real;
    ASSERT_EQ(write_checked_state(real, fd.get(), state), 0);
  }

  // One byte of the middle member's local name changed, in place: the change time moves.
  std::string break_a_local_record() {
    std::string bytes = slurp(archive_);
    size_t at = local_record_of(bytes, "MIDDLE.TXT") + 30;
    bytes[at] = 'X';
    host::UniqueFd fd(::open(archive_.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(::pwrite(fd.get(), bytes.data() + at, 1, static_cast<off_t>(at)), 1);
    return bytes;
  }

  ScratchFolder scratch_;
  fs::path archive_ = scratch_ / "FILE.ZIP";
  fs::path journal_ = journal_path(archive_);
  NewMember copy_;
  std::string original_, added_, stamped_;
};

TEST_F(StampRecord, ARunsAddLeavesARecordThatTheCommentTakesAndRemoves) {
  PosixFileWriter real;
  ASSERT_TRUE(update_archive(real, archive_, add()).ok());
  EXPECT_EQ(slurp(archive_), added_);
  ASSERT_TRUE(fs::exists(journal_));
  EXPECT_EQ(slurp(journal_).substr(0, 8), "PKZDONE2");
  Recovery recovered = Recovery::RolledBack;
  auto report = update_archive(real, archive_, comment(), {}, &recovered);
  ASSERT_TRUE(report.ok()) << report.failure().message;
  EXPECT_EQ(recovered, Recovery::Nothing);  // a record undoes nothing and is not told
  EXPECT_EQ(slurp(archive_), stamped_);
  EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate);
  EXPECT_FALSE(fs::exists(journal_));
}

// The record spares the check of the state it names, whoever wrote it: all that a comment
// then writes is the end record, so a spared check loses nothing.
TEST_F(StampRecord, ARecordOfTheArchiveAsItIsSparesTheCheckOfItsDirectoryAndLocalRecords) {
  PosixFileWriter real;
  ASSERT_TRUE(update_archive(real, archive_, add()).ok());
  break_a_local_record();
  // A NUL in the first central header's name, which a read of the directory refuses.
  std::string broken = slurp(archive_);
  size_t name_at = broken.find("PK\x01\x02") + 46;
  broken[name_at] = '\0';
  put(archive_, broken);
  set_mtime(archive_, kOldDate);
  write_record();
  auto report = update_archive(real, archive_, comment());
  ASSERT_TRUE(report.ok()) << report.failure().message;
  std::string now = slurp(archive_);
  size_t end_record = broken.rfind("PK\x05\x06");
  EXPECT_EQ(now.substr(0, end_record), broken.substr(0, end_record));
  EXPECT_EQ(now.substr(now.size() - kComment.size()), kComment);
  EXPECT_FALSE(fs::exists(journal_));
  // Without the record the same archive is refused.
  put(archive_, broken);
  EXPECT_EQ(update_archive(real, archive_, comment()).failure().kind, FailureKind::Refused);
}

TEST_F(StampRecord, ARecordOfAnyOtherStateCostsAFullCheck) {
  struct Case {
    const char* what;
    std::function<void(StampRecord&)> after_the_add;  // the archive's local record is broken
  };
  auto forged = [](std::function<void(pkzip::CheckedState&)> change) {
    return [change](StampRecord& t) { t.write_record(change); };
  };
  std::vector<Case> cases = {
      {"the archive changed in place after the add", [](StampRecord&) {}},
      {"a record of another file (inode)", forged([](auto& s) { s.inode += 1; })},
      {"a record of another size", forged([](auto& s) { s.size -= 1; })},
      {"a record of another change time", forged([](auto& s) { s.ctime.tv_nsec ^= 1; })},
      {"a record of another directory", forged([](auto& s) { s.tail_hash ^= 1; })},
      {"a record of a directory elsewhere", forged([](auto& s) { s.directory_offset -= 46; })},
      {"a record torn",
       [](StampRecord& t) {
         t.write_record();
         std::string bytes = slurp(t.journal_);
         bytes[20] ^= 0x40;
         put(t.journal_, bytes);
       }},
      {"a record cut short",
       [](StampRecord& t) {
         t.write_record();
         fs::resize_file(t.journal_, 60);
       }},
      {"the archive replaced by a changed copy",
       [](StampRecord& t) {
         std::string bytes = slurp(t.archive_);
         fs::path other = t.scratch_ / "UPLOAD.TMP";
         put(other, bytes);
         fs::rename(other, t.archive_);
       }},
  };
  for (const Case& c : cases) {
    reset();
    PosixFileWriter real;
    ASSERT_TRUE(update_archive(real, archive_, add()).ok()) << c.what;
    std::string broken = break_a_local_record();
    c.after_the_add(*this);
    std::string before = slurp(archive_);
    auto report = update_archive(real, archive_, comment());
    ASSERT_FALSE(report.ok()) << c.what;
    EXPECT_EQ(report.failure().kind, FailureKind::Refused) << c.what;
    EXPECT_EQ(slurp(archive_), before) << c.what;
    EXPECT_FALSE(fs::exists(journal_)) << c.what << ": the record is left";
  }
}

TEST_F(StampRecord, ARecordIsWrittenOverOnlyAsAFileOfOneName) {
  PosixFileWriter real;
  ASSERT_TRUE(update_archive(real, archive_, add()).ok());
  fs::path other_name = scratch_ / "SYSOP.TXT";
  fs::create_hard_link(journal_, other_name);
  std::string held = slurp(other_name);
  auto report = update_archive(real, archive_, comment());
  ASSERT_TRUE(report.ok()) << report.failure().message;
  EXPECT_EQ(slurp(archive_), stamped_);
  EXPECT_EQ(slurp(other_name), held);
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(StampRecord, EveryOtherLookOrUpdateRemovesTheRecord) {
  struct Case {
    const char* what;
    std::function<bool(FileWriter&)> next;
    std::optional<std::string> leaves;  // the archive's bytes after it, where known
  };
  std::vector<Case> cases = {
      {"a settling look", [&](FileWriter& w) { return settle_archive(w, archive_).ok(); },
       added_},
      {"a look for a journal to undo",
       [&](FileWriter& w) { return recover_archive(w, archive_).ok(); }, added_},
      {"another add", [&](FileWriter& w) {
         Update u;
         u.keep_date = true;
         u.members.push_back(member_of(scratch_.path(), "MORE.TXT", "more"));
         return update_archive(w, archive_, u).ok();
       }, std::nullopt},
      {"the copy taken out again", [&](FileWriter& w) {
         Update u;
         u.keep_date = true;
         u.deletions = {copy_.name};
         return update_archive(w, archive_, u).ok();
       }, original_},
  };
  for (const Case& c : cases) {
    reset();
    PosixFileWriter real;
    ASSERT_TRUE(update_archive(real, archive_, add()).ok()) << c.what;
    ASSERT_TRUE(fs::exists(journal_)) << c.what;
    EXPECT_TRUE(c.next(real)) << c.what;
    if (c.leaves) {
      EXPECT_EQ(slurp(archive_), *c.leaves) << c.what;
    }
    EXPECT_FALSE(fs::exists(journal_)) << c.what;
  }
}

// The real writer, stopped at its change `at` (0: never) by a power cut. What the disk holds
// then is for each file what its last sync put there with any of the changes made since
// (none, all, each alone, all but each), and each name made or removed since its folder's last
// sync either way. Each such disk is written to `disks/N/` (a file missing there is no file).
class PowerCutWriter final : public FileWriter {
 public:
  PowerCutWriter(int at, const std::vector<fs::path>& files, fs::path disks)
      : at_(at), disks_(std::move(disks)) {
    for (const fs::path& path : files) track(path);
  }

  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    step(fd).changes.push_back({Change::Write, offset, std::string(bytes), {}});
    return real_.write_at(fd, bytes, offset);
  }
  int truncate(int fd, uint64_t size) override {
    step(fd).changes.push_back({Change::Truncate, size, {}, {}});
    return real_.truncate(fd, size);
  }
  int set_mtime(int fd, const timespec& mtime) override {
    step(fd).changes.push_back({Change::Date, 0, {}, mtime});
    return real_.set_mtime(fd, mtime);
  }
  int sync(int fd) override {
    struct stat st {};
    ::fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
      step();
      fs::path folder = path_of(fd);
      for (File& file : files_) {
        if (file.path.parent_path() == folder) file.named = fs::exists(file.path);
      }
    } else {
      File& file = step(fd);
      file.durable = slurp(file.path);
      file.mtime = st.st_mtim;
      file.changes.clear();
    }
    return real_.sync(fd);
  }
  int create(const fs::path& path, mode_t mode, int& fd) override {
    step();
    File& file = track(path);
    file.durable.clear();
    file.changes.clear();
    return real_.create(path, mode, fd);
  }
  int create_unnamed(const fs::path& folder, mode_t mode, int& fd) override {
    step();
    return real_.create_unnamed(folder, mode, fd);
  }
  int publish(int fd, const fs::path& path) override {
    step();
    return real_.publish(fd, path);
  }
  int rename_new(const fs::path& from, const fs::path& to) override {
    step();
    return real_.rename_new(from, to);
  }
  int remove(const fs::path& path) override {
    step();
    File& file = track(path);
    file.removed = current(file);  // the bytes that a name come back would show
    return real_.remove(path);
  }

  int steps() const { return steps_; }

  // Writes every disk that the power cut may leave, then ends the process.
  void cut() {
    size_t most = 0;
    for (const File& file : files_) most = std::max(most, file.changes.size());
    // How much of each change a file keeps (0 none, 1 all, 2 the first half of a write): none,
    // all, each alone, all but each, all before each and that one torn.
    using Pick = std::function<int(size_t)>;
    std::vector<Pick> picks = {[](size_t) { return 0; }, [](size_t) { return 1; }};
    for (size_t k = 0; k < most; ++k) {
      picks.push_back([k](size_t i) { return i == k ? 1 : 0; });
      picks.push_back([k](size_t i) { return i != k ? 1 : 0; });
      picks.push_back([k](size_t i) { return i < k ? 1 : i == k ? 2 : 0; });
    }
    int disk = 0;
    for (const Pick& archive_keeps : picks) {
      for (int others = 0; others < 3; ++others) {
        for (bool names_now : {false, true}) {
          fs::path folder = disks_ / std::to_string(disk++);
          fs::create_directories(folder);
          for (size_t f = 0; f < files_.size(); ++f) {
            const File& file = files_[f];
            bool named = names_now ? fs::exists(file.path) : file.named;
            if (!named) continue;
            std::string bytes = file.durable;
            timespec mtime = file.mtime;
            // The other files keep none, all, or all with the last torn.
            for (size_t c = 0; c < file.changes.size(); ++c) {
              int keep = f == 0                          ? archive_keeps(c)
                         : others == 2 && c + 1 == file.changes.size() ? 2
                                                         : others > 0;
              if (keep == 0) continue;
              Change change = file.changes[c];
              if (keep == 2) change.bytes.resize(change.bytes.size() / 2);
              apply(change, bytes, mtime);
            }
            fs::path image = folder / file.path.filename();
            put(image, bytes);
            timespec times[2] = {mtime, mtime};
            ::utimensat(AT_FDCWD, image.c_str(), times, 0);
          }
        }
      }
    }
    _exit(86);
  }

 private:
  struct Change {
    enum Kind { Write, Truncate, Date } kind;
    uint64_t at;
    std::string bytes;
    timespec mtime;
  };
  struct File {
    fs::path path;
    bool named = false;    // its name is on the disk
    std::string durable;   // its bytes on the disk
    timespec mtime{};
    std::vector<Change> changes;  // since then
    std::optional<std::string> removed;
  };

  static void apply(const Change& change, std::string& bytes, timespec& mtime) {
    switch (change.kind) {
      case Change::Write:
        if (bytes.size() < change.at + change.bytes.size()) {
          bytes.resize(change.at + change.bytes.size());
        }
        bytes.replace(change.at, change.bytes.size(), change.bytes);
        break;
      case Change::Truncate: bytes.resize(change.at); break;
      case Change::Date: mtime = change.mtime; break;
    }
  }
  // What a file holds now: with every change kept.
  std::string current(const File& file) const {
    std::string bytes = file.durable;
    timespec mtime = file.mtime;
    for (const Change& change : file.changes) apply(change, bytes, mtime);
    return bytes;
  }
  static fs::path path_of(int fd) {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? fs::path() : path;
  }
  File& track(const fs::path& path) {
    for (File& file : files_) {
      if (file.path == path) return file;
    }
    File file;
    file.path = path;
    file.named = fs::exists(path);
    if (file.named) {
      file.durable = slurp(path);
      file.mtime = mtime_of(path);
    }
    files_.push_back(file);
    return files_.back();
  }
  void step() {
    if (++steps_ == at_) cut();
  }
  File& step(int fd) {
    step();
    return track(path_of(fd));
  }

  PosixFileWriter real_;
  int at_;
  fs::path disks_;
  int steps_ = 0;
  std::vector<File> files_;  // the archive first
};

// Runs `stamp` in a child whose power goes at change `at` of `files`, each disk that the cut may
// leave written below `disks`: whether the cut came (a stamp with fewer changes ends first).
bool cut_at(int at, const std::vector<fs::path>& files, const fs::path& disks,
            const std::function<bool(FileWriter&)>& stamp) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    PowerCutWriter writer(at, files, disks);
    if (!stamp(writer)) _exit(1);
    writer.cut();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 86;
}

// The files as one disk that a cut left holds them, their dates included; a file that the disk
// does not hold is gone. They are written again in place and keep their inodes, which the
// journals name.
void take_disk(const fs::path& disk, const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    fs::path image = disk / file.filename();
    if (!fs::exists(image)) {
      fs::remove(file);
      continue;
    }
    put(file, slurp(image));
    timespec times[2] = {mtime_of(image), mtime_of(image)};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
}

TEST_F(StampRecord, APowerCutAnywhereInAStampLeavesTheArchiveAsItWasWithTheCopyInOrStamped) {
  fs::path folder = fs::canonical(scratch_.path());
  fs::path archive = folder / archive_.filename();
  fs::path journal = journal_path(archive);
  fs::path disks = folder / "disks";
  auto stamp = [&](FileWriter& writer) {
    return update_archive(writer, archive, add()).ok() &&
           update_archive(writer, archive, comment()).ok();
  };
  PowerCutWriter counting(0, {archive, journal}, disks);
  ASSERT_TRUE(stamp(counting));
  ASSERT_EQ(slurp(archive), stamped_);
  int steps = counting.steps();
  std::map<std::string, int> seen;
  // Past the last change: the power goes right after the stamp.
  for (int at = 1; at <= steps + 1; ++at) {
    reset();
    fs::remove_all(disks);
    ASSERT_TRUE(cut_at(at, {archive, journal}, disks, stamp)) << "at change " << at;
    for (const auto& disk : fs::directory_iterator(disks)) {
      std::string where = "power cut at change " + std::to_string(at) + ", disk " +
                          disk.path().filename().string();
      take_disk(disk.path(), {archive, journal});
      ASSERT_TRUE(fs::exists(archive)) << where;
      PosixFileWriter real;
      auto settled = settle_archive(real, archive);
      ASSERT_TRUE(settled.ok()) << where << ": " << settled.failure().message;
      std::string now = slurp(archive);
      std::string state = now == original_  ? "as it was"
                          : now == added_   ? "the copy in"
                          : now == stamped_ ? "stamped"
                                            : "torn";
      EXPECT_NE(state, "torn") << where;
      ++seen[state];
      EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate) << where;
      EXPECT_FALSE(fs::exists(journal)) << where;
    }
  }
  EXPECT_EQ(seen.size(), 3u);
}

// The stamp of an archive that a run holds is one update under the folder's stamp journal: a
// power cut anywhere in it, at any change of the add, the comment or the journal's mark, leaves
// the archive as it was or stamped, never with the copy alone; once the archive is synced in its
// new state, always stamped. So too for a restamp, whose update also takes out a copy of former
// publicity with members after it, which move down: never the old copy and the new one, never
// neither.
TEST_F(StampRecord, APowerCutAnywhereInAHeldStampLeavesTheArchiveAsItWasOrStamped) {
  fs::path folder = fs::canonical(scratch_.path());
  fs::path archive = folder / archive_.filename();
  fs::path journal = stamp_journal_path(folder);
  fs::path disks = folder / "disks";
  fs::create_directories(folder / "board");
  auto key = load_or_make_board_key(folder / "board" / "tulvexa.key");
  ASSERT_TRUE(key.ok()) << key.failure().message;

  // The restamp's upload: a copy of the former publicity (its last byte made zero, padded)
  // between two members.
  const std::string old_ad = "Call the Old Board, 555-0100\r\n";
  std::string old_copy = old_ad;
  old_copy.back() = '\0';
  old_copy += std::string(9, '\0');
  Update make;
  make.members.push_back(member_of(folder, "FIRST.TXT", std::string(3000, 'F')));
  make.members.push_back(member_of(folder, "K3M9P2Q1.TXT", old_copy));
  make.members.push_back(member_of(folder, "LAST.TXT", std::string(3000, 'L')));
  make.comment = "old comment";
  PosixFileWriter real;
  fs::path scratch_archive = folder / "MAKE.ZIP";
  ASSERT_TRUE(update_archive(real, scratch_archive, make).ok());
  std::string restamp_original = slurp(scratch_archive);
  Update whole = add(false);
  whole.deletions = {"K3M9P2Q1.TXT"};
  whole.comment = kComment;
  ASSERT_TRUE(update_archive(real, scratch_archive, whole).ok());
  std::string restamp_stamped = slurp(scratch_archive);
  fs::remove(scratch_archive);
  Update restamp_add = add(false);
  restamp_add.old_publicity = {OldPublicity{"C:\\ADS\\OLD.TXT", "TXT", old_ad}};

  struct Case {
    const char* what;
    std::string original, stamped;
    Update add;
  };
  const Case cases[] = {
      {"a stamp", original_, stamped_, add(false)},
      {"a restamp", restamp_original, restamp_stamped, restamp_add},
  };
  for (const Case& c : cases) {
    HeldArchive held;
    held.key = *key;
    auto reset_to = [&] {
      fs::remove(archive);
      put(archive, c.original);
      set_mtime(archive, kOldDate);
      fs::remove(journal);
      host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      held.identity = identity_of(fd.get()).value_or(host::FileIdentity{});
    };
    auto stamp = [&](FileWriter& writer) {
      return update_archive(writer, archive, c.add, {}, nullptr, &held).ok() &&
             update_archive(writer, archive, comment(), {}, nullptr, &held).ok();
    };
    reset_to();
    PowerCutWriter counting(0, {archive, journal}, disks);
    ASSERT_TRUE(stamp(counting)) << c.what;
    ASSERT_EQ(slurp(archive), c.stamped) << c.what;
    int steps = counting.steps();
    std::map<std::string, int> seen;
    for (int at = 1; at <= steps + 1; ++at) {
      reset_to();
      fs::remove_all(disks);
      ASSERT_TRUE(cut_at(at, {archive, journal}, disks, stamp)) << c.what << " at change " << at;
      for (const auto& disk : fs::directory_iterator(disks)) {
        std::string where = std::string(c.what) + ": power cut at change " + std::to_string(at) +
                            " of " + std::to_string(steps) + ", disk " +
                            disk.path().filename().string();
        take_disk(disk.path(), {archive, journal});
        ASSERT_TRUE(fs::exists(archive)) << where;
        // The next run: pkzip settles; a journal that no longer holds its seal is set aside.
        auto settled = settle_archive(real, archive, {}, nullptr, &held);
        if (!settled && settled.failure().kind == FailureKind::StampUnsettled) {
          auto look = look_at_stamp(folder, *key);
          ASSERT_TRUE(look.ok() && look->state == StampInFolder::Unsealed)
              << where << ": " << settled.failure().message;
          auto aside = set_aside_stamp_journal(folder);
          ASSERT_TRUE(aside.ok()) << where;
          fs::remove(*aside);
          settled = settle_archive(real, archive, {}, nullptr, &held);
        }
        ASSERT_TRUE(settled.ok()) << where << ": " << settled.failure().message;
        std::string now = slurp(archive);
        std::string state =
            now == c.original ? "as it was" : now == c.stamped ? "stamped" : "torn";
        EXPECT_NE(state, "torn") << where;
        // The journal's mark is the stamp's last change: the archive was synced before it.
        if (at >= steps) {
          EXPECT_EQ(state, "stamped") << where;
        }
        ++seen[state];
        EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate) << where;
        auto look = look_at_stamp(folder, *key);
        ASSERT_TRUE(look.ok()) << where;
        // Nothing left to undo; a stamp kept is left Complete for the run to check.
        if (state == "stamped" && look->state != StampInFolder::None) {
          EXPECT_EQ(look->state, StampInFolder::Complete) << where;
        } else {
          EXPECT_EQ(look->state, StampInFolder::None) << where;
        }
      }
    }
    EXPECT_EQ(seen.size(), 2u) << c.what;
  }
}

}  // namespace
}  // namespace pkzip
