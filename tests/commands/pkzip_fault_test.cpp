// An update that fails, or is killed, at each of its changes in turn leaves the archive as it
// was or as it should be, and no undo journal after the next run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include "pkzip/format/zip_format.h"
#include "pkzip/stamp.h"
#include "pkzip/updating/board_key.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip/updating/stamp_journal.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace pkzip::testing;

// Far from today's date, so an archive whose date was not put back after a change stands out in
// expect_date_kept().
constexpr time_t kOldDate = 946684800;
// Distinct from the 0 and 1 with which a child reports an update that ran to its end. The tests
// only ask that the child exited by itself, so ending by a signal still fails them.
constexpr int kKilledStatus = 86;

// The real writer, with one change (or every change from one on) made to fail, or the process
// ended there: before the change, or in the middle of a write.
class FaultyWriter final : public FileWriter {
 public:
  // FailOnce lets later changes through, so a rollback can do its work; FailFromThenOn makes the
  // rollback's own changes fail too. Kill ends the process before the change, and TearAndKill ends
  // it after half of a write.
  enum class Fault { None, FailOnce, FailFromThenOn, Kill, TearAndKill };
  // With the defaults nothing fails: steps are counted from 1, so a strike at 0 is never met and
  // the writer merely counts.
  FaultyWriter(Fault fault = Fault::None, int at = 0, int error = EIO)
      : fault_(fault), at_(at), error_(error) {}

  // Passing true tells step() that this change can be torn, so for TearAndKill it returns here
  // instead of ending the process. A plain Kill has already exited inside step().
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    if (step(true) && fault_ == Fault::TearAndKill) {
      // The first half lands at the right offset: of 9 bytes 4 are written, of a single byte none.
      // The result does not matter, as the process ends next.
      real_.write_at(fd, bytes.substr(0, bytes.size() / 2), offset);
      // _exit and not exit: this is a forked copy of the test program, whose exit handlers and
      // buffered output belong to the parent.
      _exit(kKilledStatus);
    }
    // A failing change does not reach the real writer, so it leaves no partial effect on the disk.
    return faulted() ? error_ : real_.write_at(fd, bytes, offset);
  }
  // As in the changes below, step() comes first: a kill therefore strikes before the change, and
  // faulted() answers for this change and not for the previous one.
  int truncate(int fd, uint64_t size) override {
    step();
    return faulted() ? error_ : real_.truncate(fd, size);
  }
  // A sync counts as a change although it alters no bytes, so a fault can also fall between a
  // write and the step that relies on it. The end of a process does not lose what it wrote before.
  int sync(int fd) override {
    step();
    return faulted() ? error_ : real_.sync(fd);
  }
  int set_mtime(int fd, const timespec& mtime) override {
    step();
    return faulted() ? error_ : real_.set_mtime(fd, mtime);
  }
  // On a fault `fd` is left as the caller set it, as no file was opened.
  int create(const fs::path& path, mode_t mode, int& fd) override {
    step();
    return faulted() ? error_ : real_.create(path, mode, fd);
  }
  int create_unnamed(const fs::path& folder, mode_t mode, int& fd) override {
    step();
    return faulted() ? error_ : real_.create_unnamed(folder, mode, fd);
  }
  int publish(int fd, const fs::path& path) override {
    step();
    return faulted() ? error_ : real_.publish(fd, path);
  }
  int rename_new(const fs::path& from, const fs::path& to) override {
    step();
    return faulted() ? error_ : real_.rename_new(from, to);
  }
  // A failure here can leave the journal behind after an otherwise finished update; the next run
  // has to deal with it.
  int remove(const fs::path& path) override {
    step();
    return faulted() ? error_ : real_.remove(path);
  }

  // After a run without faults this is the highest `at` worth trying.
  int steps() const { return steps_; }

 private:
  // Counts a change; true when it is the one at which the fault strikes. A kill happens here.
  bool step(bool is_write = false) {
    // Raised before the comparison, so the first change of an update is number 1.
    ++steps_;
    // With `at` 3, FailOnce strikes at change 3 alone, FailFromThenOn at 3, 4, 5 and so on.
    bool here = steps_ == at_ || (fault_ == Fault::FailFromThenOn && steps_ >= at_);
    // Half of a truncate or a rename cannot be done, so TearAndKill acts like Kill on changes that
    // are not writes.
    if (steps_ == at_ && (fault_ == Fault::Kill || (fault_ == Fault::TearAndKill && !is_write))) {
      _exit(kKilledStatus);
    }
    // Worked out anew at each change, so after FailOnce has struck, the next change goes through
    // again.
    current_ = here && fault_ != Fault::None;
    return current_;
  }
  bool faulted() const { return current_; }

  PosixFileWriter real_;
  Fault fault_;
  // The number of the change at which the fault strikes, counted from 1.
  int at_;
  int error_;
  int steps_ = 0;
  bool current_ = false;
};

// One update to be broken at each of its changes. The tests ask for a scenario's update once and
// use that same object for the clean run and all faulty ones, so their results can be compared
// byte for byte.
struct Scenario {
  const char* what;
  // When false, the state before the update is "no file", and a failed update must leave no file
  // either.
  bool archive_exists;
  // A function, because the members are made with a scratch folder that exists only once the test
  // runs.
  std::function<Update(const fs::path& folder)> update;
};

// ESC bytes and bytes above 0x7F that are not valid UTF-8: a comment is a string of bytes and has
// to be kept as one. It holds no NUL, so building it from a literal loses nothing.
const std::string kArt = "\x1b[1;33m\xc9\xcd\xbb\r\n\xc8\xcd\xbc\x1b[0m\r\n";

// The scenarios that start from an archive all set keep_date, because expect_date_kept() compares
// the date of such an archive with kOldDate after each fault. A new one added here needs it too.
std::vector<Scenario> scenarios() {
  return {
      {"add a member", true,
       [](const fs::path& folder) {
         Update u;
         u.keep_date = true;
         u.members.push_back(member_of(folder, "Q7ZK03LB.TXT", std::string(5000, 'p')));
         return u;
       }},
      {"replace a member in the middle", true,
       [](const fs::path& folder) {
         Update u;
         u.keep_date = true;
         // The name of a member that is already there, with neighbours on both sides in the file,
         // and with contents of another length than the old ones.
         u.members.push_back(member_of(folder, "MIDDLE.TXT", "the new middle"));
         return u;
       }},
      {"set the comment", true,
       [](const fs::path&) {
         Update u;
         u.keep_date = true;
         u.comment = kArt;
         return u;
       }},
      {"add a member and set the comment", true,
       [](const fs::path& folder) {
         Update u;
         u.keep_date = true;
         u.members.push_back(member_of(folder, "Q7ZK03LB.TXT", "publicity"));
         u.comment = kArt;
         return u;
       }},
      {"delete the first member", true,
       [](const fs::path&) {
         Update u;
         u.keep_date = true;
         u.deletions = {"FIRST.TXT"};
         return u;
       }},
      {"delete the last two members", true,
       [](const fs::path&) {
         Update u;
         u.keep_date = true;
         // The names stand in the reverse of the members' order in the archive, and the second
         // differs from MIDDLE.TXT in case.
         u.deletions = {"LAST.TXT", "middle.txt"};
         return u;
       }},
      {"make a missing archive", false,
       [](const fs::path& folder) {
         // keep_date stays unset, since a missing archive has no date to keep.
         Update u;
         u.members.push_back(member_of(folder, "Q7ZK03LB.TXT", "publicity"));
         u.comment = kArt;
         return u;
       }},
  };
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    fs::path source = scratch_ / "source";
    fs::create_directories(source);
    put(source / "FIRST.TXT", std::string(20000, 'f'));
    put(source / "MIDDLE.TXT", "middle");
    put(source / "LAST.TXT", "last");
    // -X leaves out extra file attributes. The second zip reads the archive comment from its
    // standard input, so the archive starts with a comment that updates must keep or replace.
    ASSERT_TRUE(shell(source,
                      "zip -q -X ../ORIGINAL.ZIP FIRST.TXT MIDDLE.TXT LAST.TXT && "
                      "echo 'old comment' | zip -q -z ../ORIGINAL.ZIP"));
    original_ = slurp(scratch_ / "ORIGINAL.ZIP");
    // Only the path is set here; the file appears when reset() or a test puts it there.
    archive_ = scratch_ / "FILE.ZIP";
  }

  // The archive as boards receive it: as zip wrote it, padded by a transfer or a pipe, behind a
  // self-extractor's stub whose length its offsets count (zip -A), behind a split archive's
  // marker. An update keeps the prefix and drops the padding.
  struct Shape {
    std::string what;
    std::string bytes;
    std::string prefix;
  };
  std::vector<Shape> shapes() {
    std::string plain = slurp(scratch_ / "ORIGINAL.ZIP");
    std::vector<Shape> out = {{"as zip wrote it", plain, ""}};
    size_t xmodem = 128 - plain.size() % 128;
    out.push_back({"padded with Ctrl-Z to XMODEM's 128-byte blocks",
                   plain + std::string(xmodem, '\x1a'), ""});
    size_t record = 10240 - plain.size() % 10240;
    out.push_back({"padded with zeros to a pipe's 10240-byte records",
                   plain + std::string(record, '\0'), ""});
    std::string stub = "MZ\x90\0 a self-extractor's code " + std::string(300, 's');
    put(scratch_ / "SFX.ZIP", stub + plain);
    EXPECT_TRUE(shell(scratch_.path(), "zip -q -A SFX.ZIP"));
    out.push_back({"behind a stub, offsets adjusted", slurp(scratch_ / "SFX.ZIP"), stub});
    std::string marker = "PK\x07\x08";
    put(scratch_ / "MARKED.ZIP", marker + plain);
    EXPECT_TRUE(shell(scratch_.path(), "zip -q -A MARKED.ZIP"));
    out.push_back({"behind a spanning marker", slurp(scratch_ / "MARKED.ZIP"), marker});
    // The same members as other producers write them, where they are installed.
    const fs::path source = scratch_ / "source";
    const std::string files = " FIRST.TXT MIDDLE.TXT LAST.TXT";
    const struct {
      const char* what;
      std::vector<std::string> tools;
      std::string command;  // run in the source folder, making ../MADE.ZIP
      bool padded;
    } producers[] = {
        {"written by bsdtar to a pipe (its record padded with zeros)", {"bsdtar"},
         "bsdtar --format zip -cf -" + files + " | cat > ../MADE.ZIP", true},
        {"received by XMODEM through lrzsz (Ctrl-Z padding)", {"socat", "sx", "rx"},
         // rx takes no name with "..".
         "cd .. && socat EXEC:'sx -q ORIGINAL.ZIP' EXEC:'rx -q MADE.ZIP'", true},
        {"written by 7-Zip", {"7zz"}, "7zz a -tzip -bso0 -bsp0 ../MADE.ZIP" + files, false},
        {"written by Python's zipfile to a stream (data descriptors)", {"python3"},
         "python3 -c \"import sys, zipfile\n"
         "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    [z.write(n) for n in sys.argv[1:]]\"" + files + " | cat > ../MADE.ZIP", false},
    };
    for (const auto& producer : producers) {
      std::string missing;
      for (const std::string& tool : producer.tools) {
        if (!have_tool(tool)) missing += " " + tool;
      }
      if (!missing.empty()) {
        std::cout << "[ SKIPPED  ] " << producer.what << ": not installed:" << missing << "\n";
        continue;
      }
      fs::remove(scratch_ / "MADE.ZIP");
      EXPECT_TRUE(shell(source, producer.command)) << producer.what;
      std::string made = slurp(scratch_ / "MADE.ZIP");
      host::UniqueFd fd(::open((scratch_ / "MADE.ZIP").c_str(), O_RDONLY | O_CLOEXEC));
      auto read = read_archive(fd.get(), made.size());
      EXPECT_TRUE(read.ok()) << producer.what << ": " << read.failure().message;
      if (read.ok()) {
        EXPECT_EQ(read->padding() > 0, producer.padded) << producer.what;
      }
      out.push_back({producer.what, made, ""});
    }
    return out;
  }

  // What a clean update of each shape must make: the prefix kept, the padding gone.
  void expect_shape_kept(const Shape& shape, const Scenario& s, const std::string& expected) {
    if (!s.archive_exists) return;
    EXPECT_EQ(expected.substr(0, shape.prefix.size()), shape.prefix) << shape.what;
    EXPECT_LT(expected.size(), shape.bytes.size() + 6000) << shape.what;
    fs::path made = scratch_ / "MADE.ZIP";
    put(made, expected);
    host::UniqueFd fd(::open(made.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = read_archive(fd.get(), expected.size());
    ASSERT_TRUE(read.ok()) << shape.what << ", " << s.what << ": " << read.failure().message;
    EXPECT_EQ(read->padding(), 0u) << shape.what << ", " << s.what;
  }

  // The archive as the scenario starts: the original, or nothing.
  void reset(const Scenario& s) {
    fs::remove(archive_);
    // A journal left by the previous try would otherwise be taken up by the next update and change
    // its steps.
    fs::remove(journal_path(archive_));
    if (s.archive_exists) {
      put(archive_, original_);
      // Set after the contents, because writing the file moves its date.
      set_mtime(archive_, kOldDate);
    }
  }

  // No file gives nullopt and an empty file gives an empty string, so an archive cut to zero bytes
  // is not mistaken for a missing one.
  std::optional<std::string> state() {
    if (!fs::exists(archive_)) return std::nullopt;
    return slurp(archive_);
  }

  // Of the same type as state(), so the two compare directly, a missing archive included.
  std::optional<std::string> original_state(const Scenario& s) {
    return s.archive_exists ? std::optional<std::string>(original_) : std::nullopt;
  }

  // What a run without faults makes, and how many changes it takes.
  std::pair<std::string, int> clean_run(const Scenario& s, const Update& update) {
    // The count of changes holds only for this starting state, so every faulty run has to begin
    // with the same reset().
    reset(s);
    FaultyWriter counting;
    auto report = update_archive(counting, archive_, update);
    EXPECT_TRUE(report.ok()) << s.what << ": " << report.failure().message;
    return {slurp(archive_), counting.steps()};
  }

  void expect_date_kept(const Scenario& s, const std::string& where) {
    // A missing archive that gets made has no old date, and one that was never made has none to
    // read.
    if (s.archive_exists && state()) {
      EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate) << where;
    }
  }

  // The next run undoes whatever is left and removes the journal.
  void next_run_recovers(const std::string& where) {
    PosixFileWriter real;
    auto recovered = recover_archive(real, archive_);
    EXPECT_TRUE(recovered.ok()) << where << ": " << recovered.failure().message;
    EXPECT_FALSE(fs::exists(journal_path(archive_))) << where;
  }

  ScratchFolder scratch_;
  std::string original_;
  fs::path archive_;
};

TEST_F(Faults, AFailureAtAnyChangeLeavesTheArchiveAsItWasOrAsItShouldBe) {
  for (const Shape& shape : shapes()) {
    original_ = shape.bytes;
    for (const Scenario& s : scenarios()) {
      Update update = s.update(scratch_.path());
      auto [expected, steps] = clean_run(s, update);
      ASSERT_GT(steps, 3) << s.what;
      expect_shape_kept(shape, s, expected);
      for (auto fault : {FaultyWriter::Fault::FailOnce, FaultyWriter::Fault::FailFromThenOn}) {
        for (int at = 1; at <= steps; ++at) {
          std::string where = shape.what + ", " + s.what +
                              (fault == FaultyWriter::Fault::FailOnce ? ", one failure at change "
                                                                      : ", failures from change ") +
                              std::to_string(at);
          reset(s);
          FaultyWriter faulty(fault, at, fault == FaultyWriter::Fault::FailOnce ? ENOSPC : EIO);
          auto report = update_archive(faulty, archive_, update);
          if (report.ok()) {
            EXPECT_EQ(state(), expected) << where;
          } else if (report.failure().kind == FailureKind::WriteFailed ||
                     report.failure().kind == FailureKind::CannotOpen) {
            EXPECT_EQ(state(), original_state(s)) << where << ": " << report.failure().message;
          } else {
            EXPECT_EQ(report.failure().kind, FailureKind::RollbackFailed)
                << where << ": " << report.failure().message;
          }
          next_run_recovers(where);
          auto after = state();
          EXPECT_TRUE(after == original_state(s) || after == expected) << where;
          // A rollback that failed after every byte was written leaves a finished update, which
          // the next run keeps; else a failure leaves the archive as it was.
          if (!report.ok() && report.failure().kind != FailureKind::RollbackFailed) {
            EXPECT_EQ(after, original_state(s)) << where;
          }
          expect_date_kept(s, where);
        }
      }
    }
  }
}

TEST_F(Faults, AKillAtAnyChangeIsUndoneOrDoneAndTheNextRunFinishes) {
  for (const Shape& shape : shapes()) {
    original_ = shape.bytes;
    for (const Scenario& s : scenarios()) {
      Update update = s.update(scratch_.path());
      auto [expected, steps] = clean_run(s, update);
      expect_shape_kept(shape, s, expected);
      for (auto fault : {FaultyWriter::Fault::Kill, FaultyWriter::Fault::TearAndKill}) {
        for (int at = 1; at <= steps; ++at) {
          std::string how = fault == FaultyWriter::Fault::Kill ? ", killed at change "
                                                               : ", torn and killed at change ";
          std::string where = shape.what + ", " + s.what + how + std::to_string(at);
          reset(s);
          pid_t child = ::fork();
          ASSERT_GE(child, 0);
          if (child == 0) {
            FaultyWriter faulty(fault, at);
            auto report = update_archive(faulty, archive_, update);
            _exit(report.ok() ? 0 : 1);
          }
          int status = 0;
          ::waitpid(child, &status, 0);
          ASSERT_TRUE(WIFEXITED(status)) << where;

          next_run_recovers(where);
          auto after = state();
          EXPECT_TRUE(after == original_state(s) || after == expected) << where;
          expect_date_kept(s, where);

          // Running the update again gives what a run without the kill gives (a deletion that
          // was done has nothing left to delete).
          if (update.deletions.empty() || after != expected) {
            PosixFileWriter real;
            auto again = update_archive(real, archive_, update);
            ASSERT_TRUE(again.ok()) << where << ": " << again.failure().message;
          }
          EXPECT_EQ(state(), expected) << where;
          EXPECT_FALSE(fs::exists(journal_path(archive_))) << where;
          for (const auto& entry : fs::directory_iterator(scratch_.path())) {
            EXPECT_NE(entry.path().filename().string()[0], '.')
                << where << ": left " << entry.path();
          }
        }
      }
    }
  }
}

// An update of the archive killed at change `at`, in a child process.
void kill_update_at(const fs::path& archive, const Update& update, int at,
                    FaultyWriter::Fault fault = FaultyWriter::Fault::Kill) {
  pid_t child = ::fork();
  // An ASSERT in a helper leaves only the helper; the caller goes on after a failure here.
  ASSERT_GE(child, 0);
  if (child == 0) {
    FaultyWriter faulty(fault, at);
    auto report = update_archive(faulty, archive, update);
    // Reached when the update has fewer than `at` changes, or fails by itself: the call then
    // returns as usual, without a kill.
    _exit(report.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
}

// Puts `bytes` under the archive's name: in the same file (its inode kept, as a truncate and
// rewrite leaves it) or as a new file.
void replace_archive(const fs::path& archive, const std::string& bytes, bool same_inode) {
  // There is no O_CREAT, so the archive must still be there for this way.
  if (same_inode) {
    host::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  } else {
    // In the same folder, so that the rename stays within one file system and swaps the file under
    // the name in one step.
    fs::path fresh = archive.parent_path() / "upload.tmp";
    put(fresh, bytes);
    fs::rename(fresh, archive);
  }
  // One day later than the old archive's date, so a journal that wrongly put the old date back
  // would be noticed.
  set_mtime(archive, kOldDate + 86400);
}

// The old archive with one byte of its end record zeroed, a byte that is neither zero in the
// old archive nor in the new one: a zero inside the bytes an update changes is data, not the
// hole that a power cut leaves past the old end, so this is another file.
std::string end_record_byte_zeroed(const std::string& old_bytes, const std::string& new_bytes) {
  size_t end_record = old_bytes.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end_record, std::string::npos);
  for (size_t at = end_record; at < old_bytes.size(); ++at) {
    if (old_bytes[at] != 0 && (at >= new_bytes.size() || new_bytes[at] != 0)) {
      std::string zeroed = old_bytes;
      zeroed[at] = 0;
      return zeroed;
    }
  }
  ADD_FAILURE() << "no byte of the end record to zero";
  return old_bytes;
}

TEST_F(Faults, AJournalLeftBehindNeverTouchesAFileThatTookTheArchivesName) {
  // What an uploader may put under the name: another archive, or the old one with one byte
  // changed before the update's first position or in its last byte.
  std::string other_source = (scratch_ / "other").string();
  fs::create_directories(other_source);
  put(fs::path(other_source) / "NEW.TXT", std::string(3000, 'n'));
  ASSERT_TRUE(shell(other_source, "zip -q -X ../OTHER.ZIP NEW.TXT"));
  std::string changed_early = original_;
  changed_early[40] ^= 1;
  std::string changed_last = original_;
  changed_last.back() ^= 1;
  int journals = 0;
  for (const Scenario& s : scenarios()) {
    if (!s.archive_exists) continue;
    Update update = s.update(scratch_.path());
    auto [expected, steps] = clean_run(s, update);
    const std::pair<const char*, std::string> uploads[] = {
        {"another archive", slurp(scratch_ / "OTHER.ZIP")},
        {"a byte changed early", changed_early},
        {"the last byte changed", changed_last},
        {"a byte of the end record zeroed", end_record_byte_zeroed(original_, expected)},
    };
    for (int at = 1; at <= steps; ++at) {
      for (const auto& [what, upload] : uploads) {
        for (bool same_inode : {true, false}) {
          for (bool settle : {false, true}) {
            std::string where = std::string(s.what) + ", killed at change " +
                                std::to_string(at) + ", then " + what +
                                (same_inode ? " in the same file" : " as a new file") +
                                (settle ? ", pkzip -t" : ", an update");
            reset(s);
            kill_update_at(archive_, update, at);
            if (!fs::exists(journal_path(archive_))) continue;
            ++journals;
            replace_archive(archive_, upload, same_inode);
            PosixFileWriter real;
            Expected<Recovery> recovery = Recovery::Nothing;
            if (settle) {
              recovery = settle_archive(real, archive_);
            } else {
              Update comment;
              comment.keep_date = true;
              comment.comment = "later";
              auto report = update_archive(real, archive_, comment);
              recovery = report ? Expected<Recovery>(report->recovery)
                                : Expected<Recovery>(report.failure());
              if (report) {
                // The new file got its own update, and nothing of the old one.
                std::string now = slurp(archive_);
                EXPECT_TRUE(now.ends_with("later")) << where;
                EXPECT_EQ(now.substr(0, 30), upload.substr(0, 30)) << where;
                continue;
              }
            }
            if (recovery.ok()) {
              EXPECT_TRUE(*recovery == Recovery::DiscardedForeign ||
                          *recovery == Recovery::DiscardedIncomplete)
                  << where;
            }
            EXPECT_EQ(slurp(archive_), upload) << where;
            EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate + 86400) << where;
            EXPECT_FALSE(fs::exists(journal_path(archive_))) << where;
          }
        }
      }
    }
  }
  EXPECT_GT(journals, 0);
}

// Sorts each kill by what it left: a journal beside finished bytes is only removed, and a journal
// beside anything else must lead back to the original.
TEST_F(Faults, AJournalIsAppliedOnlyInAStateItsUpdateCouldLeave) {
  int finished = 0;
  int rolled_back = 0;
  for (const Scenario& s : scenarios()) {
    if (!s.archive_exists) continue;
    Update update = s.update(scratch_.path());
    auto [expected, steps] = clean_run(s, update);
    for (auto fault : {FaultyWriter::Fault::Kill, FaultyWriter::Fault::TearAndKill}) {
      for (int at = 1; at <= steps; ++at) {
        std::string where = std::string(s.what) + ", killed at change " + std::to_string(at);
        reset(s);
        kill_update_at(archive_, update, at, fault);
        // Both are noted before settle_archive(), which removes the journal and may change the
        // archive.
        bool journal = fs::exists(journal_path(archive_));
        auto left = state();
        PosixFileWriter real;
        auto recovery = settle_archive(real, archive_);
        ASSERT_TRUE(recovery.ok()) << where << ": " << recovery.failure().message;
        // Written through: kept, its journal removed; else put back.
        finished += *recovery == Recovery::Finished;
        rolled_back += *recovery == Recovery::RolledBack;
        if (journal && left == expected) {
          EXPECT_EQ(*recovery, Recovery::Finished) << where;
          EXPECT_EQ(state(), expected) << where;
        } else if (journal) {
          // A journal that was itself cut short is thrown away and not applied. The archive must
          // then still be the original, as the check below demands of both results.
          EXPECT_TRUE(*recovery == Recovery::RolledBack ||
                      *recovery == Recovery::DiscardedIncomplete)
              << where;
          EXPECT_EQ(state(), original_) << where;
        }
        EXPECT_FALSE(fs::exists(journal_path(archive_))) << where;
        expect_date_kept(s, where);
      }
    }
  }
  // Both outcomes must have come up at least once, or the branches above would have shown nothing.
  EXPECT_GT(finished, 0);
  EXPECT_GT(rolled_back, 0);
}

TEST_F(Faults, APlantedJournalChangesNothing) {
  // A journal left by an update of another archive, copied beside this one.
  fs::path other = scratch_ / "OTHER.ZIP";
  put(other, original_);
  Update add;
  add.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", "p"));
  put(archive_, original_);
  set_mtime(archive_, kOldDate);
  // Killed ever later, until one kill leaves a whole journal (one killed while it was being
  // written is cut short).
  int journal_written = 0;
  // Past the last change the update simply finishes and leaves no journal, so if no kill gives a
  // journal of enough size, the check after the loop fails.
  for (int at = 1; at < 40; ++at) {
    fs::remove(journal_path(other));
    put(other, original_);
    kill_update_at(other, add, at);
    journal_written = at;
    fs::path journal = journal_path(other);
    // The size stands in for "whole": a journal cut off early is smaller than a quarter of the
    // original archive.
    if (fs::exists(journal) && fs::file_size(journal) > original_.size() / 4) {
      break;
    }
  }
  ASSERT_TRUE(fs::exists(journal_path(other))) << journal_written;
  std::string copied = slurp(journal_path(other));

  std::string incomplete = copied.substr(0, copied.size() - 3);
  std::string old_make = copied;
  // Replaces the 8 bytes of the mark by 8 others, so every later field keeps its place.
  old_make.replace(0, 8, "PKZUNDO1");
  std::string right_inode = copied;  // the journal made to name this archive's file
  struct stat st {};
  ::stat(archive_.c_str(), &st);
  std::string fields;
  ByteWriter(fields).u64(static_cast<uint64_t>(st.st_dev));
  ByteWriter(fields).u64(static_cast<uint64_t>(st.st_ino));
  // The device and inode numbers, 8 bytes each, take the 16 bytes that follow the 8-byte mark. The
  // identity then fits this archive, and the journal has to be turned down for another reason.
  right_inode.replace(8, 16, fields);
  const std::pair<const char*, std::string> planted[] = {
      {"copied from another archive", copied},
      {"cut short", incomplete},
      {"of an older make", old_make},
      {"hand-made text", "PKZUNDO2 restore me\r\n"},
      {"naming this file, its CRC-32 now wrong", right_inode},
  };
  for (const auto& [what, bytes] : planted) {
    put(journal_path(archive_), bytes);
    PosixFileWriter real;
    auto recovery = settle_archive(real, archive_);
    ASSERT_TRUE(recovery.ok()) << what << ": " << recovery.failure().message;
    // Which reason is given for discarding is left open; only a rollback is ruled out.
    EXPECT_NE(*recovery, Recovery::RolledBack) << what;
    EXPECT_EQ(slurp(archive_), original_) << what;
    EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate) << what;
    EXPECT_FALSE(fs::exists(journal_path(archive_))) << what;
  }
  // A journal that is a link is removed, and what it points at stays.
  fs::create_symlink(journal_path(other), journal_path(archive_));
  PosixFileWriter real;
  auto recovery = settle_archive(real, archive_);
  ASSERT_TRUE(recovery.ok()) << recovery.failure().message;
  EXPECT_EQ(*recovery, Recovery::DiscardedForeign);
  EXPECT_EQ(slurp(archive_), original_);
  // Removing the link must not follow it: the journal it points at keeps its bytes.
  EXPECT_EQ(slurp(journal_path(other)), copied);
  EXPECT_FALSE(fs::is_symlink(journal_path(archive_)));
}

TEST_F(Faults, AFullDiskIsACleanRefusal) {
  // A file system of 256 KiB holding a 200 KB archive: the new member does not fit.
  fs::path mount_point = scratch_ / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, a failed ASSERT included, and before scratch_ removes
  // its folder. MNT_DETACH works even while a file there is still open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  fs::path source = scratch_ / "big";
  fs::create_directories(source);
  // A fixed seed gives the same noise in every run, and noise does not get smaller when
  // compressed.
  std::mt19937 random(3);
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>(random() & 0xFF));
  put(source / "NOISE.BIN", noise);
  // -0 stores the data, so the archive takes a little over 200000 of the 262144 bytes and leaves
  // room for about 62000, too few for the 100000 bytes of noise added below.
  ASSERT_TRUE(
      shell(source, "zip -q -X -0 '" + (mount_point / "FILE.ZIP").string() + "' NOISE.BIN"));
  fs::path archive = mount_point / "FILE.ZIP";
  std::string before = slurp(archive);

  PosixFileWriter writer;
  Update update;
  update.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", noise.substr(0, 100000)));
  auto report = update_archive(writer, archive, update);
  ASSERT_FALSE(report.ok());
  // WriteFailed and not RollbackFailed: the old archive must be put back even with the disk full.
  EXPECT_EQ(report.failure().kind, FailureKind::WriteFailed) << report.failure().message;
  EXPECT_NE(report.failure().message.find(std::strerror(ENOSPC)), std::string::npos)
      << report.failure().message;
  EXPECT_EQ(slurp(archive), before);
  EXPECT_FALSE(fs::exists(journal_path(archive)));

  // A comment still fits.
  Update comment;
  // Also shows that the refused update left the archive in a state that a further update accepts.
  comment.comment = kArt;
  auto commented = update_archive(writer, archive, comment);
  EXPECT_TRUE(commented.ok()) << commented.failure().message;
}


// A run's stamp of the archive it holds: the add, the comment, the take-out that undoes it and
// the settling, each failed or killed at each of its changes, in the sequences a run makes.
class StampFaults : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    if (IsSkipped()) return;
    auto key = load_or_make_board_key(scratch_ / "tulvexa.key");
    ASSERT_TRUE(key.ok()) << key.failure().message;
    key_ = *key;
    copy_ = member_of(scratch_.path(), "Q7ZK03LB.TXT", std::string(3000, 'p'));
    fresh();
    Update both;
    both.keep_date = true;
    both.members.push_back(copy_);
    both.comment = kArt;
    PosixFileWriter real;
    ASSERT_TRUE(update_archive(real, archive_, both).ok());
    stamped_ = slurp(archive_);
    fresh();
  }

  // The original archive as a new upload, the folder's journal gone, the archive held.
  void fresh() {
    fs::remove(archive_);
    fs::remove(stamp_journal_path(scratch_.path()));
    put(archive_, original_);
    set_mtime(archive_, kOldDate);
    host::UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
    held_.identity = identity_of(fd.get()).value_or(host::FileIdentity{});
    held_.key = key_;
  }

  enum class Op { Add, Comment, TakeOut, Settle, Clear };
  static const char* name(Op op) {
    switch (op) {
      case Op::Add: return "the add";
      case Op::Comment: return "the comment";
      case Op::TakeOut: return "the take-out";
      case Op::Settle: return "pkzip -t";
      case Op::Clear: return "the run's clear";
    }
    return "";
  }

  bool perform(FileWriter& writer, Op op) {
    Update u;
    u.keep_date = true;
    switch (op) {
      case Op::Add: u.members.push_back(copy_); break;
      case Op::Comment: u.comment = kArt; break;
      case Op::TakeOut: u.deletions = {"Q7ZK03LB.TXT"}; break;
      case Op::Settle: return settle_archive(writer, archive_, {}, nullptr, &held_).ok();
      case Op::Clear: {
        // The run's clear once the tail holds (pkzip/stamp.h), through the writer.
        auto journal = StampJournal::open(writer, scratch_.path(), key_, false);
        return journal && journal->clear(writer).ok();
      }
    }
    return update_archive(writer, archive_, u, {}, nullptr, &held_).ok();
  }

  StampState journal_state() {
    PosixFileWriter real;
    auto journal = StampJournal::open(real, scratch_.path(), key_, false);
    EXPECT_TRUE(journal.ok());
    if (!journal || journal->found() != StampJournal::Found::Sound) return StampState::Clear;
    return journal->header().state;
  }

  // What the next run does: settles, then keeps a complete stamp (its tail is the reference's)
  // and clears the journal. The archive is then as it was or stamped, never anything else.
  void next_run_settles(const std::string& where) {
    PosixFileWriter real;
    auto settled = settle_archive(real, archive_, {}, nullptr, &held_);
    bool set_aside = false;
    if (!settled && settled.failure().kind == FailureKind::StampUnsettled) {
      set_aside = true;
      // A journal torn by the kill is no sealed journal: the run sets it aside. None ever
      // stands for an archive that is neither its old state nor its new one.
      auto look = look_at_stamp(scratch_.path(), key_);
      ASSERT_TRUE(look.ok()) << where;
      ASSERT_EQ(look->state, StampInFolder::Unsealed) << where << ": " << settled.failure().message;
      auto aside = set_aside_stamp_journal(scratch_.path());
      ASSERT_TRUE(aside.ok()) << where;
      fs::remove(*aside);
      settled = settle_archive(real, archive_, {}, nullptr, &held_);
    }
    ASSERT_TRUE(settled.ok()) << where << ": " << settled.failure().message;
    std::string now = slurp(archive_);
    StampState state = journal_state();
    if (now == stamped_) {
      // Complete, for the run to check; or clear: cleared by the run, or, its mark or its
      // clear torn by the kill after the archive was synced, set aside, the archive then judged
      // by its tail alone.
      EXPECT_TRUE(state == StampState::Complete || state == StampState::Clear) << where;
      if (set_aside) {
        EXPECT_EQ(state, StampState::Clear) << where;
      }
      if (state == StampState::Complete) {
        auto journal = StampJournal::open(real, scratch_.path(), key_, false);
        ASSERT_TRUE(journal.ok());
        ASSERT_TRUE(journal->clear(real).ok());
      }
    } else {
      EXPECT_EQ(now, original_) << where << ": torn";
      EXPECT_EQ(state, StampState::Clear) << where;
    }
    EXPECT_EQ(mtime_of(archive_).tv_sec, kOldDate) << where;
    EXPECT_FALSE(fs::exists(journal_path(archive_))) << where;
    // A look more changes nothing.
    std::string settled_bytes = slurp(archive_);
    ASSERT_TRUE(settle_archive(real, archive_, {}, nullptr, &held_).ok()) << where;
    EXPECT_EQ(slurp(archive_), settled_bytes) << where;
  }

  BoardKey key_;
  HeldArchive held_;
  NewMember copy_;
  std::string stamped_;
};

TEST_F(StampFaults, AFailureOrAKillAtAnyChangeOfAStampLeavesTheArchiveAsItWasOrStamped) {
  const std::vector<std::vector<Op>> sequences = {
      {Op::Add, Op::Comment},
      {Op::Add, Op::Comment, Op::TakeOut},
      {Op::Add, Op::TakeOut},
      {Op::Add, Op::Settle},
      {Op::Add, Op::Comment, Op::Settle},
      {Op::Add, Op::Comment, Op::Clear},
  };
  int stamped = 0;
  int undone = 0;
  for (const std::vector<Op>& ops : sequences) {
    for (size_t k = 0; k < ops.size(); ++k) {
      // How many changes op k makes when nothing goes wrong.
      fresh();
      PosixFileWriter real;
      for (size_t i = 0; i < k; ++i) ASSERT_TRUE(perform(real, ops[i]));
      FaultyWriter counting;
      ASSERT_TRUE(perform(counting, ops[k])) << name(ops[k]);
      int steps = counting.steps();
      for (auto fault : {FaultyWriter::Fault::FailOnce, FaultyWriter::Fault::FailFromThenOn,
                         FaultyWriter::Fault::Kill, FaultyWriter::Fault::TearAndKill}) {
        for (int at = 1; at <= steps; ++at) {
          std::string where = std::string(name(ops[k])) + " of a sequence of " +
                              std::to_string(ops.size()) + ", fault " +
                              std::to_string(static_cast<int>(fault)) + " at change " +
                              std::to_string(at) + " of " + std::to_string(steps);
          fresh();
          for (size_t i = 0; i < k; ++i) ASSERT_TRUE(perform(real, ops[i])) << where;
          pid_t child = ::fork();
          ASSERT_GE(child, 0);
          if (child == 0) {
            FaultyWriter faulty(fault, at);
            _exit(perform(faulty, ops[k]) ? 0 : 1);
          }
          int status = 0;
          ::waitpid(child, &status, 0);
          ASSERT_TRUE(WIFEXITED(status)) << where;
          // A run goes on only past a command that succeeded; a killed one is the run's end.
          // A comment that failed has the copy taken out again: the whole stamp undone, which
          // a single failed change never keeps from working.
          if (WEXITSTATUS(status) == 1 && ops[k] == Op::Comment) {
            bool taken_out = perform(real, Op::TakeOut);
            if (fault == FaultyWriter::Fault::FailOnce) {
              EXPECT_TRUE(taken_out) << where;
            }
            if (taken_out) {
              EXPECT_EQ(slurp(archive_), original_) << where;
            }
          }
          if (WEXITSTATUS(status) == 0) {
            for (size_t i = k + 1; i < ops.size(); ++i) {
              if (!perform(real, ops[i])) break;
            }
          }
          next_run_settles(where);
          if (slurp(archive_) == stamped_) {
            ++stamped;
          } else {
            ++undone;
          }
        }
      }
    }
  }
  EXPECT_GT(stamped, 0);
  EXPECT_GT(undone, 0);
}

}  // namespace
}  // namespace pkzip
