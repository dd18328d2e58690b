// Eight pkzip programs started at once on one archive, each adding its own file: their updates
// never interleave, and the archive ends up holding all eight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkzip/updating/file_writer.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip/updating/undo_journal.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace pkzip::testing;

constexpr int kRuns = 8;

// The built pkzip: where TULVEXA_LIBEXEC says, else beside this test in the build tree.
std::optional<fs::path> pkzip_program() {
  std::vector<fs::path> places;
  if (const char* libexec = std::getenv("TULVEXA_LIBEXEC")) {
    places.push_back(fs::path(libexec) / "pkzip");
  }
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) places.push_back(self.parent_path().parent_path() / "libexec/tulvexa/pkzip");
  for (const fs::path& program : places) {
    if (fs::exists(program)) return program;
  }
  return std::nullopt;
}

// Starts the runs together (each waits on a pipe that closes for all at once) and gives their
// exit statuses.
std::vector<int> run_together(const fs::path& program, const fs::path& folder,
                              const std::string& drives,
                              const std::vector<std::vector<std::string>>& runs) {
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const auto& words : runs) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDIN_FILENO);
      if (::chdir(folder.c_str()) != 0) _exit(120);
      ::setenv("DOS_DRIVES", drives.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("pkzip"));
      for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      _exit(121);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return statuses;
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = pkzip_program();
    if (!program_) GTEST_SKIP() << "the built pkzip is not there (TULVEXA_LIBEXEC)";
    drives_ = scratch_.drives("D");
    folder_ = scratch_ / "D";
    for (int i = 0; i < kRuns; ++i) {
      put(folder_ / ("P" + std::to_string(i) + ".TXT"),
          std::string(1000 + i * 500, static_cast<char>('a' + i)));
      runs_.push_back({"-k", "D:\\FILE.ZIP", "P" + std::to_string(i) + ".TXT"});
    }
  }

  void expect_all_members(size_t old_members) {
    fs::path archive = folder_ / "FILE.ZIP";
    LibzipView view = libzip_view(archive);
    ASSERT_FALSE(view.error) << *view.error;
    EXPECT_EQ(view.data.size(), old_members + kRuns);
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(view.data["P" + std::to_string(i) + ".TXT"],
                std::string(1000 + i * 500, static_cast<char>('a' + i)));
    }
    EXPECT_FALSE(fs::exists(journal_path(archive)));
  }

  ScratchFolder scratch_;
  std::optional<fs::path> program_;
  std::string drives_;
  fs::path folder_;
  std::vector<std::vector<std::string>> runs_;
};

TEST_F(Concurrency, EightRunsOnOneArchive) {
  if (!have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  put(scratch_ / "old.txt", "an old member");
  ASSERT_TRUE(shell(scratch_.path(), "zip -q -X D/FILE.ZIP old.txt"));
  for (int status : run_together(*program_, folder_, drives_, runs_)) EXPECT_EQ(status, 0);
  expect_all_members(1);
  EXPECT_TRUE(shell(folder_, "unzip -tq FILE.ZIP"));
}

TEST_F(Concurrency, EightRunsMakingOneMissingArchive) {
  for (int status : run_together(*program_, folder_, drives_, runs_)) EXPECT_EQ(status, 0);
  expect_all_members(0);
}

// Removes undo journals like the real writer, but first notes whether the archive they belong to
// was locked by someone then: an unlocked removal may take the journal of an update under way.
class JournalRemovalWatch final : public PassThroughWriter {
 public:
  int remove(const std::filesystem::path& path) override {
    std::string name = path.filename().string();
    if (name.ends_with(".pkzip-undo")) {
      fs::path archive = path.parent_path() / name.substr(1, name.size() - 1 - 11);
      int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
      bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) ::close(fd);
      if (!locked) ++unlocked_removals;
    }
    return PassThroughWriter::remove(path);
  }

  int unlocked_removals = 0;
};

TEST(MissingArchive, ItsJournalIsRemovedOnlyUnderTheNewArchivesLock) {
  ScratchFolder scratch;
  fs::path archive = scratch / "NEW.ZIP";
  // A journal from an archive of that name that is gone.
  put(scratch / ".NEW.ZIP.pkzip-undo", "PKZUNDO1 left over");
  put(scratch / "P.TXT", "publicity");
  Update update;
  update.members.push_back(member_of(scratch.path(), "P.TXT", "P.TXT"));
  JournalRemovalWatch writer;
  ASSERT_TRUE(update_archive(writer, archive, update));
  EXPECT_EQ(writer.unlocked_removals, 0);
  EXPECT_FALSE(fs::exists(scratch / ".NEW.ZIP.pkzip-undo"));
  EXPECT_TRUE(fs::exists(archive));
}

}  // namespace
}  // namespace pkzip
