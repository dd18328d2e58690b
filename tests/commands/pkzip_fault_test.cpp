// An update that fails, or is killed, at each of its changes in turn leaves the archive as it
// was or as it should be, and no undo journal after the next run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "pkzip/in_place_update.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace pkzip::testing;

constexpr time_t kOldDate = 946684800;
constexpr int kKilledStatus = 86;

// The real writer, with one change (or every change from one on) made to fail, or the process
// ended there: before the change, or in the middle of a write.
class FaultyWriter final : public FileWriter {
 public:
  enum class Fault { None, FailOnce, FailFromThenOn, Kill, TearAndKill };
  FaultyWriter(Fault fault = Fault::None, int at = 0, int error = EIO)
      : fault_(fault), at_(at), error_(error) {}

  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    if (step(true) && fault_ == Fault::TearAndKill) {
      real_.write_at(fd, bytes.substr(0, bytes.size() / 2), offset);
      _exit(kKilledStatus);
    }
    return faulted() ? error_ : real_.write_at(fd, bytes, offset);
  }
  int truncate(int fd, uint64_t size) override {
    step();
    return faulted() ? error_ : real_.truncate(fd, size);
  }
  int sync(int fd) override {
    step();
    return faulted() ? error_ : real_.sync(fd);
  }
  int set_mtime(int fd, const timespec& mtime) override {
    step();
    return faulted() ? error_ : real_.set_mtime(fd, mtime);
  }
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
  int remove(const fs::path& path) override {
    step();
    return faulted() ? error_ : real_.remove(path);
  }

  int steps() const { return steps_; }

 private:
  // Counts a change; true when it is the one at which the fault strikes. A kill happens here.
  bool step(bool is_write = false) {
    ++steps_;
    bool here = steps_ == at_ || (fault_ == Fault::FailFromThenOn && steps_ >= at_);
    if (steps_ == at_ && (fault_ == Fault::Kill || (fault_ == Fault::TearAndKill && !is_write))) {
      _exit(kKilledStatus);
    }
    current_ = here && fault_ != Fault::None;
    return current_;
  }
  bool faulted() const { return current_; }

  PosixFileWriter real_;
  Fault fault_;
  int at_;
  int error_;
  int steps_ = 0;
  bool current_ = false;
};

struct Scenario {
  const char* what;
  bool archive_exists;
  std::function<Update(const fs::path& folder)> update;
};

const std::string kArt = "\x1b[1;33m\xc9\xcd\xbb\r\n\xc8\xcd\xbc\x1b[0m\r\n";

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
         u.deletions = {"LAST.TXT", "middle.txt"};
         return u;
       }},
      {"make a missing archive", false,
       [](const fs::path& folder) {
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
    ASSERT_TRUE(shell(source,
                      "zip -q -X ../ORIGINAL.ZIP FIRST.TXT MIDDLE.TXT LAST.TXT && "
                      "echo 'old comment' | zip -q -z ../ORIGINAL.ZIP"));
    original_ = slurp(scratch_ / "ORIGINAL.ZIP");
    archive_ = scratch_ / "FILE.ZIP";
  }

  // The archive as the scenario starts: the original, or nothing.
  void reset(const Scenario& s) {
    fs::remove(archive_);
    fs::remove(journal_path(archive_));
    if (s.archive_exists) {
      put(archive_, original_);
      set_mtime(archive_, kOldDate);
    }
  }

  std::optional<std::string> state() {
    if (!fs::exists(archive_)) return std::nullopt;
    return slurp(archive_);
  }

  std::optional<std::string> original_state(const Scenario& s) {
    return s.archive_exists ? std::optional<std::string>(original_) : std::nullopt;
  }

  // What a run without faults makes, and how many changes it takes.
  std::pair<std::string, int> clean_run(const Scenario& s, const Update& update) {
    reset(s);
    FaultyWriter counting;
    auto report = update_archive(counting, archive_, update);
    EXPECT_TRUE(report.ok()) << s.what << ": " << report.failure().message;
    return {slurp(archive_), counting.steps()};
  }

  void expect_date_kept(const Scenario& s, const std::string& where) {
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
  for (const Scenario& s : scenarios()) {
    Update update = s.update(scratch_.path());
    auto [expected, steps] = clean_run(s, update);
    ASSERT_GT(steps, 3) << s.what;
    for (auto fault : {FaultyWriter::Fault::FailOnce, FaultyWriter::Fault::FailFromThenOn}) {
      for (int at = 1; at <= steps; ++at) {
        std::string where = std::string(s.what) +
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
        if (!report.ok()) {
          EXPECT_EQ(after, original_state(s)) << where;
        }
        expect_date_kept(s, where);
      }
    }
  }
}

TEST_F(Faults, AKillAtAnyChangeIsUndoneOrDoneAndTheNextRunFinishes) {
  for (const Scenario& s : scenarios()) {
    Update update = s.update(scratch_.path());
    auto [expected, steps] = clean_run(s, update);
    for (auto fault : {FaultyWriter::Fault::Kill, FaultyWriter::Fault::TearAndKill}) {
      for (int at = 1; at <= steps; ++at) {
        std::string where = std::string(s.what) +
                            (fault == FaultyWriter::Fault::Kill ? ", killed at change "
                                                                : ", torn and killed at change ") +
                            std::to_string(at);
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
          EXPECT_NE(entry.path().filename().string()[0], '.') << where << ": left " << entry.path();
        }
      }
    }
  }
}

TEST_F(Faults, AFullDiskIsACleanRefusal) {
  // A file system of 256 KiB holding a 200 KB archive: the new member does not fit.
  fs::path mount_point = scratch_ / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  fs::path source = scratch_ / "big";
  fs::create_directories(source);
  std::mt19937 random(3);
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>(random() & 0xFF));
  put(source / "NOISE.BIN", noise);
  ASSERT_TRUE(
      shell(source, "zip -q -X -0 '" + (mount_point / "FILE.ZIP").string() + "' NOISE.BIN"));
  fs::path archive = mount_point / "FILE.ZIP";
  std::string before = slurp(archive);

  PosixFileWriter writer;
  Update update;
  update.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", noise.substr(0, 100000)));
  auto report = update_archive(writer, archive, update);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failure().kind, FailureKind::WriteFailed) << report.failure().message;
  EXPECT_NE(report.failure().message.find(std::strerror(ENOSPC)), std::string::npos)
      << report.failure().message;
  EXPECT_EQ(slurp(archive), before);
  EXPECT_FALSE(fs::exists(journal_path(archive)));

  // A comment still fits.
  Update comment;
  comment.comment = kArt;
  auto commented = update_archive(writer, archive, comment);
  EXPECT_TRUE(commented.ok()) << commented.failure().message;
}

}  // namespace
}  // namespace pkzip
