// The sysop log's lines, written to a scratch file at a fixed time.
#include "run/sysop_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "stamping/archive_stamp.h"
#include "support/scratch_folder.h"

using platform::HeldFile;
using run::SysopLog;
using stamping::ArchiveInHand;
using stamping::StampFailure;
using stamping::StampOutcome;
using stamping::StampVerdict;
using stamping::StopCause;
using stamping::UploadFolder;

namespace {

// 2026-12-24 21:30:00 UTC, in a zone one hour ahead.
constexpr std::time_t kWhen = 1798147800;

// Puts each test in one fixed time zone and gives it a scratch folder for the log. The zone is
// state of the whole process, so the destructor has to put back what the constructor found.
class SysopLogTest : public testing::Test {
 protected:
  SysopLogTest() {
    const char* old = std::getenv("TZ");
    // The value is copied before setenv runs, since the pointer from getenv may not outlive a
    // change to the variable. No value at all stays nullopt, which is not the same as an empty TZ.
    if (old) old_tz_ = old;
    // POSIX counts the offset westward, so -1 means one hour ahead of UTC. No summer time rule is
    // given, so the offset is +01:00 all year.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  ~SysopLogTest() override {
    // A TZ that was unset is removed again rather than set to an empty string, and tzset then
    // makes the C library read the change.
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::vector<std::string> lines() {
    std::string text = scratch_.read("stamp.log");
    std::vector<std::string> split;
    // Each turn takes the text up to the next newline and goes on just past it, so "a\nb\n" gives
    // "a" and "b" with no empty entry after them, and an empty file gives no lines.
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
  // 21:30 UTC plus the hour of the zone is 22:30, and the offset is written with a colon.
  EXPECT_EQ(SysopLog::local_time(kWhen), "2026-12-24T22:30:00+01:00");
}

// Takes the verdict by value, so a test can attach the commands' words to one fresh from a factory
// and pass it on in the same expression.
StampVerdict said(StampVerdict verdict, std::string what) {
  verdict.said = std::move(what);
  return verdict;
}

// An archive as the run has it in hand: its DOS path, listed name and the file it found.
ArchiveInHand in_hand(const std::string& name, const std::string& dos_name,
                      const std::string& host_path) {
  // The DOS path is under D:\UPLOAD whatever host path is given, so an expected line that shows
  // the host path proves that the log took it from the held file.
  return {"D:\\UPLOAD\\" + name, name, HeldFile{dos_name, host_path}};
}

TEST_F(SysopLogTest, ARunsLinesFromStartToEnd) {
  scratch_.write("D/UPLOAD/x", "");
  host::DosFileSystem dos(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C");
  const std::string up = (scratch_ / "D" / "UPLOAD").string();
  // A fixed clock and a given run id make the front of each line predictable, so whole lines can
  // be compared.
  SysopLog log([] { return kWhen; }, "0badc0de");
  ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
  log.start("1.0", "/srv/bbs/C/BBS");
  // The folder is told after start, yet both end up in the one start line, got[0].
  log.upload_folder(UploadFolder::from_reply(dos, "D:\\UPLOAD\\"));
  log.done(in_hand("MY_UPL~1.ZIP", "MY_UPL~1.ZIP", up + "/My upload.zip"), StampVerdict::stamped());
  log.skipped(in_hand("OLD.ZIP", "OLD.ZIP", up + "/OLD.ZIP"));  // counted, not listed
  // The message has CR LF breaks, an indent and a blank line at its end. In got[2] the inner break
  // and indent have become " / " and the end is gone, which keeps the entry on one line.
  log.done(in_hand("BAD.ZIP", "BAD.ZIP", up + "/BAD.ZIP"),
           said(StampVerdict::failed(StampFailure::AddRefused),
                "pkzip: D:\\UPLOAD\\BAD.ZIP: refused\r\n  there is no end\r\n\r\n"));
  // The listed name holds DOS code page bytes, the host path UTF-8. Byte 90 hex is a capital E
  // acute there, so got[3] shows it as C3 89, and the host name stays as it is.
  log.done(in_hand("\x90T\x90.ZIP", "\x90T\x90.ZIP", up + "/\xc3\xa9t\xc3\xa9.zip"),
           StampVerdict::failed(StampFailure::CommentRefused));
  // With no file found there is no host path to show, so got[4] names the archive by its DOS path.
  log.done({"D:\\UPLOAD\\GONE.ZIP", "GONE.ZIP", std::nullopt},
           StampVerdict::failed(StampFailure::NoPlainFile));
  log.done(in_hand("ODD.ZIP", "ODD.ZIP", up + "/ODD.ZIP"),
           StampVerdict::failed(StampFailure::NotRecognised, StampOutcome::Stopped));
  // Writes no line of its own: the cause and the 3 archives left appear at the end of the summary
  // line.
  log.stopped(StopCause::Failure, 0, 3);
  log.run_error("run error 53, file not found, while opening the list of archives (step 000C:0000)");
  log.summary(255);
  std::vector<std::string> got = lines();
  // One start line, one stamped, four failed, one run error and one end line make 8.
  ASSERT_EQ(got.size(), 8u);
  const std::string t = "2026-12-24T22:30:00+01:00 [0badc0de] ";
  EXPECT_EQ(got[0], t + "start tulvexa 1.0, working folder /srv/bbs/C/BBS, upload folder "
                        "D:\\UPLOAD\\ (" + up + ")");
  EXPECT_EQ(got[1], t + "stamped " + up + "/My upload.zip (MY_UPL~1.ZIP)");
  EXPECT_EQ(got[2], t + "failed " + up + "/BAD.ZIP (BAD.ZIP): pkzip: D:\\UPLOAD\\BAD.ZIP: "
                        "refused / there is no end");
  EXPECT_EQ(got[3], t + "failed " + up + "/\xc3\xa9t\xc3\xa9.zip (\xc3\x89T\xc3\x89.ZIP): "
                        "no message from the commands");
  EXPECT_TRUE(got[4].starts_with(t + "failed D:\\UPLOAD\\GONE.ZIP (GONE.ZIP): no plain file "))
      << got[4];
  EXPECT_EQ(got[5], t + "failed " + up + "/ODD.ZIP (ODD.ZIP): its stamp would not be recognised "
                        "(it does not end as the reference file does); the publicity copy was "
                        "taken out again; the run stops here");
  EXPECT_EQ(got[6], t + "run error 53, file not found, while opening the list of archives "
                        "(step 000C:0000)");
  // The stopped archive counts among the 4 failed, with BAD, the accented one and GONE. The line
  // is checked by its two ends, leaving the number of seconds between them open.
  EXPECT_TRUE(got[7].starts_with(t + "end: 1 stamped, 1 skipped, 4 failed, ")) << got[7];
  EXPECT_TRUE(got[7].ends_with(" seconds, exit status 255, stopped by a stamp that could not "
                               "hold, 3 archives not looked at"))
      << got[7];
}

// A restamp says which old copies each stamp took out, and a dry one which it would replace.
TEST_F(SysopLogTest, ARestampNamesTheOldCopiesTakenOut) {
  const std::string up = "/srv/bbs/D/UPLOAD";
  StampVerdict two = StampVerdict::stamped();
  two.old_copies = {"K3M9P2Q1.TXT", "AB12CD34.ANS"};
  // The text given to the factory is a note on a success. It comes before the old copies in the
  // line, parted from them by "; ".
  StampVerdict noted = StampVerdict::stamped("read-only: a run makes it writable first; not checked");
  noted.old_copies = {"K3M9P2Q1.TXT"};
  for (bool dry : {false, true}) {
    SysopLog log([] { return kWhen; }, "0badc0de");
    // Opening appends, so without this the dry pass would find the four lines of the first pass
    // ahead of its own.
    std::filesystem::remove(scratch_ / "stamp.log");
    ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
    log.dry_run(dry);
    log.start("1.0", "/srv/bbs/C/BBS");
    log.done(in_hand("A.ZIP", "A.ZIP", up + "/A.ZIP"), two);
    log.done(in_hand("B.ZIP", "B.ZIP", up + "/B.ZIP"), noted);
    log.done(in_hand("C.ZIP", "C.ZIP", up + "/C.ZIP"), StampVerdict::stamped());
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    const std::string t = "2026-12-24T22:30:00+01:00 [0badc0de] ";
    const std::string stamped = dry ? "would stamp " : "stamped ";
    const std::string copies = dry ? "would replace old copies " : "old copies taken out: ";
    EXPECT_EQ(got[1], t + stamped + up + "/A.ZIP (A.ZIP): " + copies + "K3M9P2Q1.TXT, AB12CD34.ANS");
    EXPECT_EQ(got[2], t + stamped + up + "/B.ZIP (B.ZIP): read-only: a run makes it writable "
                          "first; not checked; " + copies + "K3M9P2Q1.TXT");
    // With neither a note nor old copies the line stops after the listed name, without a colon.
    EXPECT_EQ(got[3], t + stamped + up + "/C.ZIP (C.ZIP)");
  }
}

// Skips are counted unless each is asked for; a stop says why and what it left; an upload
// folder without archives is said so, and is no error.
TEST_F(SysopLogTest, SkipsStopsAndAnEmptyFolder) {
  scratch_.write("D/UPLOAD/x", "");
  host::DosFileSystem dos(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C");
  struct Case {
    bool log_skips;
    StopCause cause;
    int signal;
    std::string end;
  };
  // The two rows also cover the singular "1 archive" against "2 archives", and a signal number
  // turned into its name, 15 into SIGTERM.
  const Case cases[] = {
      {false, StopCause::Esc, 0, "exit status 0, stopped by Esc, 1 archive not looked at"},
      {true, StopCause::Signal, 15, "exit status 0, stopped by SIGTERM, 2 archives not looked at"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(scratch_ / "stamp.log");
    SysopLog log([] { return kWhen; }, "id");
    ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
    log.log_skips(c.log_skips);
    log.start("1.0", "/w");
    log.skipped(in_hand("OLD.ZIP", "OLD.ZIP", "/u/OLD.ZIP"));
    // Typed in lower case with a backslash at its end, the folder is logged as D:\UPLOAD, in
    // capitals and without that backslash.
    log.no_archives(UploadFolder::from_reply(dos, "d:\\upload\\"));
    log.stopped(c.cause, c.signal, c.log_skips ? 2 : 1);
    log.summary(0);
    std::vector<std::string> got = lines();
    std::vector<std::string> texts;
    // Cuts off the time and the run id, leaving the text after the first "] ".
    for (const std::string& line : got) texts.push_back(line.substr(line.find("] ") + 2));
    // Start, no archives and end make 3 lines; logging skips adds a fourth, at index 1. The line
    // on the empty folder is therefore looked up from the back.
    ASSERT_EQ(texts.size(), c.log_skips ? 4u : 3u);
    if (c.log_skips) {
      EXPECT_EQ(texts[1], "skipped /u/OLD.ZIP (OLD.ZIP)");
    }
    EXPECT_EQ(texts[texts.size() - 2], "no archives in D:\\UPLOAD");
    EXPECT_TRUE(texts.back().starts_with("end: 0 stamped, 1 skipped, 0 failed, ")) << texts.back();
    EXPECT_TRUE(texts.back().ends_with(c.end)) << texts.back();
  }
}

TEST_F(SysopLogTest, EveryLineCarriesTheRunsIdAndTwoRunsDrawTwoIds) {
  // Without a second argument the log draws its own id, which is why the expected prefix below is
  // built from run_id().
  SysopLog first([] { return kWhen; });
  SysopLog second([] { return kWhen; });
  EXPECT_EQ(first.run_id().size(), 8u);
  EXPECT_NE(first.run_id(), second.run_id());
  ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", first), "");
  first.start("1.0", "/w");
  first.summary(0);
  for (const std::string& line : lines()) {
    EXPECT_TRUE(line.starts_with("2026-12-24T22:30:00+01:00 [" + first.run_id() + "] ")) << line;
  }
}

TEST_F(SysopLogTest, AStartLineComesFirstEvenWithoutAnUploadFolder) {
  SysopLog log([] { return kWhen; });
  ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
  log.start("1.0", "/w");
  log.summary(0);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with("] start tulvexa 1.0, working folder /w")) << got[0];
}

TEST_F(SysopLogTest, RunsAppendToOneFile) {
  scratch_.write("stamp.log", "an earlier line\n");
  for (int run = 0; run < 2; ++run) {
    SysopLog log([] { return kWhen; });
    ASSERT_EQ(SysopLog::open(scratch_ / "stamp.log", log), "");
    log.start("1.0", "/w");
    // The exit status is the number of the pass, so "exit status 1" in the last line shows that
    // the second run wrote after the first.
    log.summary(run);
  }
  std::vector<std::string> got = lines();
  // The earlier line, then a start and an end line for each of the two runs: 1 + 2 * 2 = 5.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "an earlier line");
  EXPECT_TRUE(got[4].ends_with("exit status 1"));
}

TEST_F(SysopLogTest, ALogThatCannotOpenSaysWhy) {
  SysopLog log;
  // The folder "no" does not exist. Open returns the system's text for the error, where success
  // gives an empty string.
  EXPECT_EQ(SysopLog::open(scratch_ / "no" / "stamp.log", log), "No such file or directory");
  EXPECT_FALSE(log.is_open());
  log.summary(0);  // writes nowhere, harmlessly
  // A FIFO that no one reads would hold the run before its banner.
  ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0600), 0);
  // A FIFO without a reader refuses a writer that opens it without blocking, and this is the text
  // of that error, ENXIO. A blocking open would wait here for a reader.
  EXPECT_EQ(SysopLog::open(scratch_ / "fifo", log), "No such device or address");
}

TEST(SysopLogLine, NoNameBreaksOrForgesALine) {
  // Control characters and bytes that are not valid UTF-8 become \xNN, byte by byte, so a sequence
  // cut short after three bytes gives three escapes. A newline in a name thus cannot start a
  // second log line, nor an escape code reach the terminal that shows the log.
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

}  // namespace
