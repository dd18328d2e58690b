// The sysop log's lines, written to a scratch file at a fixed time.
#include "run/sysop_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_commands.h"
#include "support/scratch_folder.h"

using run::RunRecord;
using run::SysopLog;
using run::record_archive;

namespace {

// 2026-12-24 21:30:00 UTC, in a zone one hour ahead.
constexpr std::time_t kWhen = 1798147800;

// The log is exercised as a sysop would meet it: each fixture test opens it on a scratch file,
// makes the calls of a run, and compares the file's lines as text. For those timestamps to be
// literals, the fixture pins the time zone and the tests pass a clock that returns kWhen. The
// tests after the fixture need neither: they check the escaping of names and what record_archive
// passes on.
class SysopLogTest : public testing::Test {
 protected:
  SysopLogTest() {
    // getenv points into the environment, which setenv may change, so the old value is copied
    // first.
    const char* old = std::getenv("TZ");
    if (old) old_tz_ = old;
    // POSIX counts zones westward, so "CET-1" is one hour ahead of UTC, and no daylight saving
    // rule is given: 21:30 UTC reads 22:30+01:00.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  ~SysopLogTest() override {
    // A TZ that was unset is unset again, not left empty; tzset then makes the C library take up
    // the restored zone.
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::vector<std::string> lines() {
    std::string text = scratch_.read("stamp.log");
    std::vector<std::string> split;
    // Each line must end in '\n', which is dropped: "a\nb\n" gives "a" and "b", with no empty
    // piece after the last newline, and an empty file gives no lines.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      split.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return split;
  }
  ScratchFolder scratch_;
  std::optional<std::string> old_tz_;
};

TEST_F(SysopLogTest, LocalTimeHasItsOffset) {
  EXPECT_EQ(SysopLog::local_time(kWhen), "2026-12-24T22:30:00+01:00");
}

TEST_F(SysopLogTest, ARunsLinesFromStartToEnd) {
  SysopLog log([] { return kWhen; });
  ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
  log.start("1.0", "/srv/bbs/C/BBS");
  log.upload_folder("D:\\UPLOAD\\", "/srv/bbs/D/UPLOAD");
  log.archive(RunRecord::Outcome::Stamped, "MY_UPL~1.ZIP", "/srv/bbs/D/UPLOAD/My upload.zip", "");
  log.archive(RunRecord::Outcome::Skipped, "OLD.ZIP", "/srv/bbs/D/UPLOAD/OLD.ZIP", "");
  // The reason must fit one line: the break and the indent after it become " / ", and the trailing
  // blank lines go.
  log.archive(RunRecord::Outcome::Failed, "BAD.ZIP", "/srv/bbs/D/UPLOAD/BAD.ZIP",
              "pkzip: D:\\UPLOAD\\BAD.ZIP: refused\r\n  there is no end\r\n\r\n");
  // The DOS name holds code page bytes, where \x90 is a capital E acute, and is logged as UTF-8
  // (\xc3\x89); the host path is UTF-8 already. A failure with an empty reason says so in words,
  // unlike the stamped and skipped lines.
  log.archive(RunRecord::Outcome::Failed, "\x90T\x90.ZIP", "/srv/bbs/D/UPLOAD/\xc3\xa9t\xc3\xa9.zip", "");
  log.run_error("run error 53, file not found, while opening the list of archives (step 000C:0000)");
  log.summary(255);
  std::vector<std::string> got = lines();
  // Eight calls make seven lines, because the upload folder joins the start line.
  ASSERT_EQ(got.size(), 7u);
  const std::string t = "2026-12-24T22:30:00+01:00 ";
  EXPECT_EQ(got[0], t + "start tulvexa 1.0, working folder /srv/bbs/C/BBS, upload folder "
                        "D:\\UPLOAD\\ (/srv/bbs/D/UPLOAD)");
  EXPECT_EQ(got[1], t + "stamped /srv/bbs/D/UPLOAD/My upload.zip (MY_UPL~1.ZIP)");
  EXPECT_EQ(got[2], t + "skipped /srv/bbs/D/UPLOAD/OLD.ZIP (OLD.ZIP)");
  EXPECT_EQ(got[3], t + "failed /srv/bbs/D/UPLOAD/BAD.ZIP (BAD.ZIP): pkzip: D:\\UPLOAD\\BAD.ZIP: "
                        "refused / there is no end");
  EXPECT_EQ(got[4], t + "failed /srv/bbs/D/UPLOAD/\xc3\xa9t\xc3\xa9.zip (\xc3\x89T\xc3\x89.ZIP): "
                        "no message from the commands");
  EXPECT_EQ(got[5], t + "run error 53, file not found, while opening the list of archives "
                        "(step 000C:0000)");
  // The elapsed seconds stand between the two parts compared and are left unchecked.
  EXPECT_TRUE(got[6].starts_with(t + "end: 1 stamped, 1 skipped, 2 failed, ")) << got[6];
  EXPECT_TRUE(got[6].ends_with(" seconds, exit status 255")) << got[6];
}

TEST_F(SysopLogTest, AStartLineComesFirstEvenWithoutAnUploadFolder) {
  SysopLog log([] { return kWhen; });
  ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
  log.start("1.0", "/w");
  log.summary(0);
  std::vector<std::string> got = lines();
  // The start line may not wait for an upload folder that never comes: the end line still follows
  // it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "2026-12-24T22:30:00+01:00 start tulvexa 1.0, working folder /w");
}

TEST_F(SysopLogTest, RunsAppendToOneFile) {
  scratch_.write("stamp.log", "an earlier line\n");
  for (int run = 0; run < 2; ++run) {
    SysopLog log([] { return kWhen; });
    ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
    log.start("1.0", "/w");
    log.summary(run);
  }
  std::vector<std::string> got = lines();
  // One earlier line and two lines from each of two runs; got[4] is the second run's end, with
  // status 1.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "an earlier line");
  EXPECT_TRUE(got[4].ends_with("exit status 1"));
}

TEST_F(SysopLogTest, ALogThatCannotOpenSaysWhy) {
  SysopLog log;
  EXPECT_EQ(SysopLog::open(scratch_ / "no" / "stamp.log", log), "No such file or directory");
  EXPECT_FALSE(log.is_open());
  log.summary(0);  // writes nowhere, harmlessly
  // A FIFO that no one reads would hold the run before its banner.
  ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0600), 0);
  // A non-blocking open for writing fails with ENXIO while a FIFO has no reader, and this is its
  // text; a blocking open would hang here.
  EXPECT_EQ(SysopLog::open(scratch_ / "fifo", log), "No such device or address");
}

// Control bytes and bytes that are not valid UTF-8 become \x and two capital hex digits, one byte
// at a time, so a newline in a file name cannot start a log line of its own.
TEST(SysopLogLine, NoNameBreaksOrForgesALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.zip", "plain.zip"},
      {"a\nb", "a\\x0Ab"},
      {"a\rb\x1b[2J\x7f", "a\\x0Db\\x1B[2J\\x7F"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                // UTF-8 kept
      {"\xe9t\xe9", "\\xE9t\\xE9"},                               // Latin-1 bytes escaped
      {"\xc0\xaf", "\\xC0\\xAF"},                                 // an overlong "/"
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                        // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", "\\xF0\\x9F\\x98"},                        // cut short
  };
  for (const auto& [bytes, line] : cases) EXPECT_EQ(SysopLog::one_line(bytes), line) << line;
}

TEST(RecordArchive, TakesWhatTheCommandsSaidForTheArchive) {
  struct Commands : FakeCommands {
    std::string said;
    // Taking empties the text, so a message is told for one archive only.
    std::string take_messages() override { return std::exchange(said, {}); }
  } commands;
  struct Record : RunRecord {
    std::vector<std::string> seen;
    void upload_folder(std::string_view, const std::filesystem::path&) override {}
    void archive(Outcome, std::string_view name, const std::filesystem::path& path,
                 std::string_view reason) override {
      // The path is cut to its file name, as the scratch folder's own path is not fixed.
      seen.push_back(std::string(name) + "|" + path.filename().string() + "|" + std::string(reason));
    }
  } record;
  ScratchFolder scratch;
  scratch.write("D/Bad upload.zip", "x");
  host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("CD")), scratch / "C");
  commands.said = "refused\r\n";
  record_archive(record, commands, dos, RunRecord::Outcome::Failed, "D:\\BAD_UP~1.ZIP");
  record_archive(record, commands, dos, RunRecord::Outcome::Stamped, "D:\\GONE.ZIP");
  // The reason arrives raw, CR LF included. BAD_UP~1.ZIP is resolved to its long host name, while
  // GONE.ZIP, which has no file, keeps its DOS name and gets no leftover message.
  EXPECT_EQ(record.seen, (std::vector<std::string>{"BAD_UP~1.ZIP|Bad upload.zip|refused\r\n",
                                                   "GONE.ZIP|GONE.ZIP|"}));
}

}  // namespace
