// Whole runs against the in-memory screen, a scripted keyboard and a command runner that plays
// the interpreter: it lists the archives, copies files and "stamps" by appending the stamp.
#include "run/batch_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "host/console/video.h"
#include "run/run_error_report.h"
#include "run/screen_report.h"
#include "io/run_error.h"
#include "support/fake_commands.h"
#include "support/fake_keyboard.h"
#include "support/run_error_of.h"
#include "support/scratch_folder.h"

using io::Files;
using platform::HeldFile;
using run::BatchRun;
using run::ConsoleScreen;
using stamping::StampVerdict;
using stamping::RandomSource;
using stamping::TimeSeededRandom;

namespace {

const std::string kStamp = std::string(100, '*');  // what every stamped archive ends with

class ZeroRandom : public RandomSource {
 public:
  void seed(double) override {}
  double next() override { return 0.0; }
};

class BatchRunTest : public testing::Test {
 protected:
  BatchRunTest()
      : dos_(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C"),
        files_(dos_),
        screen_(video_),
        run_(screen_, keyboard_, dos_, files_, commands_, random_, [] { return 0.0; }) {
    scratch_.write("C/TULVEXA.CNF", "C:\\REF.ZIP\r\nC:\\PROMO.TXT\r\n");
    scratch_.write("C/REF.ZIP", kStamp);
    scratch_.write("C/PROMO.TXT", "publicity");
    scratch_.write("C/PCB/MAIN/KELVADRO.TXT", kStamp);  // the comment that ends like REF.ZIP
    commands_.on_run = [this](std::string_view line) { return interpret(std::string(line)); };
  }

  // The archives of D:\UP, in listing order: name -> content.
  void upload(const std::string& name, const std::string& content) {
    scratch_.write("D/UP/" + name, content);
    listed_.push_back(name);
  }

  int interpret(const std::string& line) {
    if (line.find(" dir ") != std::string::npos) {
      std::string list;
      for (const std::string& name : listed_) list += name + "\r\n";
      scratch_.write("C/DIR.$$$", list);
    } else if (line.starts_with("copy /Y ")) {
      std::string copy = line.substr(line.find(' ', 8) + 1, 12);
      scratch_.write("C/" + copy, "publicity");
    } else if (line.starts_with("pkzip -k ") && line.find(" -z ") != std::string::npos) {
      std::string name = line.substr(line.find("\\UP\\") + 4);
      name = name.substr(0, name.find(' '));
      if (refused_.count(name)) return 1;
      // The archive in hand is the one pinned, whatever its host name.
      std::string host = "D/UP/" + (commands_.held().empty()
                                        ? name
                                        : commands_.held()[0].host_path.filename().string());
      scratch_.write(host, scratch_.read(host) + kStamp);
    }
    return 0;
  }

  int run_with(std::string_view reply = "D:\\UP\r") {
    keyboard_.type(reply);
    return run_.run();
  }

  std::string row(int r) {
    std::string text = video_.row_text(r);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  int commands_for(const std::string& name) {
    int n = 0;
    for (const std::string& line : commands_.lines) n += line.find("\\UP\\" + name) != std::string::npos;
    return n;
  }

  ScratchFolder scratch_;
  host::DosFileSystem dos_;
  Files files_;
  host::Video video_;
  ConsoleScreen screen_;
  FakeKeyboard keyboard_{/*redirected=*/true};
  FakeCommands commands_;
  ZeroRandom random_;
  BatchRun run_;
  std::vector<std::string> listed_;
  std::set<std::string> refused_;
};

TEST_F(BatchRunTest, StampsEachArchiveOnTheStatusRowAndEndsBelowIt) {
  upload("A_LONGER.ZIP", "archive a");
  upload("B.ZIP", "archive b");
  EXPECT_EQ(run_with(), 0);
  EXPECT_EQ(row(15), "* Use [ESC] to abort!");
  // The second archive's message replaced the first's; nothing of the longer name is left.
  EXPECT_EQ(row(16), "* ADD .ZIP comment to B.ZIP... Ok!");
  EXPECT_EQ(row(17), "* THE END");
  EXPECT_EQ(scratch_.read("D/UP/B.ZIP"), "archive b" + kStamp);
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
  EXPECT_FALSE(scratch_.exists("C/AAAAAAAA.TXT"));  // the copy, drawn with u = 0
}

TEST_F(BatchRunTest, ArchiversGetTheArchiveInHandPinnedAsTheRunListedIt) {
  scratch_.write("D/UP/Cool upload 1.zip", "archive 1");
  scratch_.write("D/UP/Cool upload 2.zip", "archive 2");
  listed_ = {"COOL_U~1.ZIP", "COOL_U~2.ZIP"};
  commands_.on_run = [this](std::string_view line) {
    // An upload arrives while the first archive is stamped: were names not pinned, it would
    // take COOL_U~1 and push the second archive's name to COOL_U~3.
    if (line.find("~1.ZIP -z") != std::string_view::npos) {
      scratch_.write("D/UP/Cool upload 0.zip", "new");
    }
    return interpret(std::string(line));
  };
  EXPECT_EQ(run_with(), 0);
  const std::filesystem::path up = scratch_ / "D" / "UP";
  std::map<std::string, std::vector<HeldFile>> pins;
  for (size_t i = 0; i < commands_.lines.size(); ++i) {
    const std::string& line = commands_.lines[i];
    if (line.starts_with("pkzip")) {
      EXPECT_EQ(pins.count(line), 0u) << line;
      pins[line] = commands_.pins_of_lines[i];
    } else {
      EXPECT_TRUE(commands_.pins_of_lines[i].empty()) << line;
    }
  }
  ASSERT_EQ(pins.size(), 4u);  // an add and a comment for each archive
  for (const auto& [line, pinned] : pins) {
    bool first = line.find("~1.ZIP") != std::string::npos;
    EXPECT_EQ(pinned, (std::vector<HeldFile>{
                          {first ? "COOL_U~1.ZIP" : "COOL_U~2.ZIP",
                           up / (first ? "Cool upload 1.zip" : "Cool upload 2.zip")}}))
        << line;
  }
  EXPECT_TRUE(commands_.held().empty());
}

TEST_F(BatchRunTest, SkippedArchivesRunNoCommandAndNeverLookAtTheKeyboard) {
  upload("A.ZIP", "archive a" + kStamp);
  upload("B.ZIP", "b" + kStamp);
  keyboard_.type("D:\\UP\r");
  keyboard_.press({host::Key::kEsc, 0});
  EXPECT_EQ(run_.run(), 0);
  EXPECT_EQ(row(16), "* Skip B.ZIP");
  EXPECT_EQ(row(17), "* THE END");
  EXPECT_EQ(commands_.lines.size(), 2u);  // the two listing commands
  EXPECT_EQ(keyboard_.keys_left(), 1u);   // Esc still waiting
}

TEST_F(BatchRunTest, KeysTypedAheadAreTakenOnePerStampedArchive) {
  upload("A.ZIP", "a");
  upload("S.ZIP", "s" + kStamp);  // skipped: takes no key
  upload("B.ZIP", "b");
  upload("C.ZIP", "c");
  keyboard_.type("D:\\UP\rx");
  keyboard_.press({host::Key::kEsc, 0});
  EXPECT_EQ(run_.run(), 0);
  EXPECT_EQ(row(16), "* ADD .ZIP comment to B.ZIP... Ok!");
  EXPECT_EQ(row(17), "* Abort!");
  EXPECT_EQ(row(18), "* THE END");
  EXPECT_EQ(scratch_.read("D/UP/B.ZIP"), "b" + kStamp);  // finished before the abort
  EXPECT_EQ(commands_for("C.ZIP"), 0);
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
}

TEST_F(BatchRunTest, ARefusedArchiveIsReportedAndTheRunGoesOnToExitOne) {
  upload("BAD.ZIP", "not an archive");
  upload("GOOD.ZIP", "g");
  refused_.insert("BAD.ZIP");
  EXPECT_EQ(run_with(), BatchRun::kExitSomeFailed);
  EXPECT_EQ(scratch_.read("D/UP/GOOD.ZIP"), "g" + kStamp);
  EXPECT_EQ(row(17), "* THE END");
  EXPECT_FALSE(scratch_.exists("C/AAAAAAAA.TXT"));
}

TEST_F(BatchRunTest, AnArchiveTooShortForTheWindowGoesToTheArchiver) {
  upload("TINY.ZIP", "PK");
  EXPECT_EQ(run_with(), 0);
  EXPECT_EQ(commands_for("TINY.ZIP"), 2);
}

TEST_F(BatchRunTest, AnEmptyListEndsOnTheStatusRow) {
  commands_.on_run = [this](std::string_view line) {
    if (line.find(" dir ") != std::string_view::npos) scratch_.write("C/DIR.$$$", "");
    return 0;
  };
  EXPECT_EQ(run_with(), 0);
  EXPECT_EQ(row(16), "* THE END");
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
}

// The folder goes into the commands as typed; only the message shows it in capitals, by the
// upper-casing rule: e acute (82) is shown as its capital (90).
TEST_F(BatchRunTest, AFolderTypedInSmallLettersIsShownInCapitalsAndListedAsTyped) {
  std::filesystem::create_directories(scratch_ / "D" / "t\u00e9l\u00e9");
  EXPECT_EQ(run_with("d:\\t\x82l\x82\r"), 0);
  EXPECT_EQ(row(14), "* Search files in D:\\T\x90L\x90\\*.ZIP ...... Ok!");
  ASSERT_EQ(commands_.lines.size(), 2u);
  EXPECT_EQ(commands_.lines[1],
            "if exist d:\\t\x82l\x82\\*.zip dir d:\\t\x82l\x82\\*.zip /B > dir.$$$");
}

TEST_F(BatchRunTest, OnRowTwentyFourEveryFinishedMessageScrollsTheWindow) {
  upload("A.ZIP", "a");
  upload("B.ZIP", "b");
  // Three refused replies push the prompt down three rows each: the status row becomes row 24.
  EXPECT_EQ(run_with("a,b\ra,b\ra,b\rD:\\UP\r"), 0);
  // Each line end on row 24 moved everything up a row, so the last one left row 24 empty.
  EXPECT_EQ(row(24), "");
  EXPECT_EQ(row(23), "* THE END");
  EXPECT_EQ(row(22), "* ADD .ZIP comment to B.ZIP... Ok!");
  EXPECT_EQ(row(21), "* ADD internal publicity to B.ZIP... Ok!");
  EXPECT_EQ(row(20), "* ADD .ZIP comment to A.ZIP... Ok!");
  EXPECT_EQ(row(19), "* ADD internal publicity to A.ZIP... Ok!");
  EXPECT_EQ(row(18), "* Use [ESC] to abort!");
}

TEST_F(BatchRunTest, RunErrorsTellTheStepTheyStoppedIn) {
  scratch_.write("C/TULVEXA.CNF", "C:\\NOSUCH.ZIP\r\nC:\\PROMO.TXT\r\n");
  EXPECT_EQ(error_of([&] { run_with(); }), host::DosError::FileNotFound);
  EXPECT_EQ(run_.place().step, 6);
  EXPECT_FALSE(scratch_.exists("C/NOSUCH.ZIP"));
}

// The program's generator, watched: when it is seeded and with what, and draws before that.
class WatchedRandom : public TimeSeededRandom {
 public:
  void seed(double seconds_since_midnight) override {
    seeds.push_back(seconds_since_midnight);
    TimeSeededRandom::seed(seconds_since_midnight);
  }
  double next() override {
    draws_before_seed += seeds.empty();
    return TimeSeededRandom::next();
  }
  std::vector<double> seeds;
  int draws_before_seed = 0;
};

// Each run seeds once, from the clock, before its first draw: runs a hundredth of a second
// apart name their copies otherwise. Unseeded, both would draw the same names.
TEST_F(BatchRunTest, RunsAtOtherTimesOfDayDrawOtherCopyNames) {
  std::vector<std::string> copies;
  for (double now : {43200.00, 43200.01}) {
    SCOPED_TRACE(now);
    upload("AT" + std::to_string(copies.size()) + ".ZIP", "archive");
    WatchedRandom random;
    BatchRun run(screen_, keyboard_, dos_, files_, commands_, random, [now] { return now; });
    keyboard_.type("D:\\UP\r");
    EXPECT_EQ(run.run(), 0);
    EXPECT_EQ(random.seeds, std::vector<double>{now});
    EXPECT_EQ(random.draws_before_seed, 0);
    auto copy = std::find_if(commands_.lines.begin(), commands_.lines.end(),
                             [](const std::string& line) { return line.starts_with("copy /Y "); });
    ASSERT_NE(copy, commands_.lines.end());
    copies.push_back(copy->substr(copy->find(' ', 8) + 1, 12));
    commands_.lines.clear();
  }
  EXPECT_NE(copies[0], copies[1]);
}

// What main sets: one archive in place of the pattern, and a listener of the run's events.
struct OutcomeRecord : stamping::StampEvents {
  std::vector<std::string> seen;
  void upload_folder(const stamping::UploadFolder& folder) override {
    seen.push_back("folder " + folder.typed() + " " + folder.host_path()->filename().string());
  }
  void skipped(const stamping::ArchiveInHand& archive) override {
    seen.push_back("skipped " + archive.name + " " + archive.file->host_path.filename().string());
  }
  void done(const stamping::ArchiveInHand& archive, const StampVerdict& verdict) override {
    const char* word = verdict.outcome == stamping::StampOutcome::Stamped ? "stamped " : "failed ";
    seen.push_back(word + archive.name + " " + archive.file->host_path.filename().string());
  }
  void stopped(stamping::StopCause cause, int, int not_looked_at) override {
    seen.push_back((cause == stamping::StopCause::Esc ? "stopped by Esc, " : "stopped, ") +
                   std::to_string(not_looked_at) + " left");
  }
  void no_archives(const stamping::UploadFolder& folder) override {
    seen.push_back("no archives in " + folder.shown());
  }
};

TEST_F(BatchRunTest, OneArchiveTakesThePatternsPlaceInBothListingLines) {
  upload("ONE.ZIP", "archive");
  run_.list_only("ONE.ZIP");
  EXPECT_EQ(run_with(), 0);
  ASSERT_GE(commands_.lines.size(), 2u);
  EXPECT_EQ(commands_.lines[0], "if exist D:\\UP\\ONE.ZIP attrib -r D:\\UP\\ONE.ZIP > nul");
  EXPECT_EQ(commands_.lines[1], "if exist D:\\UP\\ONE.ZIP dir D:\\UP\\ONE.ZIP /B > dir.$$$");
  EXPECT_EQ(row(14), "* Search files in D:\\UP\\ONE.ZIP ...... Ok!");
}

TEST_F(BatchRunTest, EachOutcomeIsRecordedWithTheArchivesHostPath) {
  upload("A.ZIP", "archive a");
  upload("B.ZIP", "archive b" + kStamp);
  upload("C.ZIP", "archive c");
  refused_.insert("C.ZIP");
  OutcomeRecord record;
  run_.tell(record);
  EXPECT_EQ(run_with(), 1);
  EXPECT_EQ(record.seen, (std::vector<std::string>{"folder D:\\UP\\ UP", "stamped A.ZIP A.ZIP",
                                                   "skipped B.ZIP B.ZIP", "failed C.ZIP C.ZIP"}));
}

TEST_F(BatchRunTest, AStampThatCouldNotHoldStopsTheRunBeforeThePromptAndTheListing) {
  scratch_.write("C/PCB/MAIN/KELVADRO.TXT", std::string(100, '#'));  // not how REF.ZIP ends
  upload("A.ZIP", "a");
  EXPECT_EQ(run_with(), BatchRun::kExitSomeFailed);
  EXPECT_EQ(row(13) + row(14),
            "* ERROR: reference file does not end as this comment stamps archives!!! "
            "(C:\\REF.ZIP)");
  EXPECT_TRUE(commands_.lines.empty());
  EXPECT_EQ(keyboard_.keys_left(), 6u);  // the reply was never asked for
  EXPECT_EQ(scratch_.read("D/UP/A.ZIP"), "a");
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
}

TEST_F(BatchRunTest, NamesThatAreNoPlainFileAreFailedUnopenedAndTheRunGoesOn) {
  namespace fs = std::filesystem;
  const fs::path up = scratch_ / "D" / "UP";
  scratch_.write("OUTSIDE.ZIP", "outside");
  upload("A.ZIP", "a");
  fs::create_directories(up / "FOLDER.ZIP");
  listed_.push_back("FOLDER.ZIP");
  fs::create_symlink(scratch_ / "OUTSIDE.ZIP", up / "LINK.ZIP");
  listed_.push_back("LINK.ZIP");
  fs::create_symlink(scratch_ / "NOWHERE.ZIP", up / "DANGLING.ZIP");
  listed_.push_back("DANGLING.ZIP");
  fs::create_hard_link(scratch_ / "OUTSIDE.ZIP", up / "HARD.ZIP");
  listed_.push_back("HARD.ZIP");
  ASSERT_EQ(mkfifo((up / "FIFO.ZIP").c_str(), 0644), 0);  // an open would hang
  listed_.push_back("FIFO.ZIP");
  listed_.push_back("GONE.ZIP");  // deleted after the listing
  upload("B.ZIP", "b");
  listed_.push_back("LAST.ZIP");
  fs::create_directories(up / "LAST.ZIP");

  EXPECT_EQ(run_with(), BatchRun::kExitSomeFailed);
  // Below "* THE END", each failed archive on a row of its own: seven rows from row 18, so
  // the last line end on row 24 scrolls the window up one row.
  EXPECT_EQ(row(15), "* ADD internal publicity to LAST.ZIP... Failed!");
  EXPECT_EQ(row(16), "* THE END");
  int at = 17;
  for (const char* name : {"FOLDER.ZIP", "LINK.ZIP", "DANGLING.ZIP", "HARD.ZIP", "FIFO.ZIP",
                           "GONE.ZIP", "LAST.ZIP"}) {
    EXPECT_EQ(commands_for(name), 0) << name;
    EXPECT_EQ(row(at++), "* Failed " + std::string(name) + ": no plain file of the folder");
  }
  EXPECT_EQ(scratch_.read("D/UP/A.ZIP"), "a" + kStamp);
  EXPECT_EQ(scratch_.read("D/UP/B.ZIP"), "b" + kStamp);
  EXPECT_EQ(scratch_.read("OUTSIDE.ZIP"), "outside");
  EXPECT_FALSE(fs::exists(up / "GONE.ZIP"));
  EXPECT_FALSE(fs::exists(scratch_ / "NOWHERE.ZIP"));
  EXPECT_FALSE(scratch_.exists("C/AAAAAAAA.TXT"));
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
}

TEST_F(BatchRunTest, ACommentThatFailsHasTheCopyTakenOutAndTheRunGoesOn) {
  upload("BAD.ZIP", "bad");
  upload("GOOD.ZIP", "g");
  refused_.insert("BAD.ZIP");  // the -z line fails once the add succeeded
  EXPECT_EQ(run_with(), BatchRun::kExitSomeFailed);
  std::vector<std::string> bad_lines;
  for (const std::string& line : commands_.lines) {
    if (line.find("\\UP\\BAD.ZIP") != std::string::npos) bad_lines.push_back(line);
  }
  EXPECT_EQ(bad_lines, (std::vector<std::string>{
                           "pkzip -k D:\\UP\\BAD.ZIP AAAAAAAA.TXT > nul",
                           "pkzip -k D:\\UP\\BAD.ZIP -z < c:\\pcb\\main\\kelvadro.txt >> nul",
                           "pkzip -d -k D:\\UP\\BAD.ZIP AAAAAAAA.TXT > nul"}));
  EXPECT_EQ(commands_for("GOOD.ZIP"), 2);
  EXPECT_EQ(scratch_.read("D/UP/GOOD.ZIP"), "g" + kStamp);
}

// After both lines succeed the archive is read again; a stamp that would not be recognised
// (or a copy that stays in) would have every later run add one more publicity member.
struct UnheldStampCase {
  std::string name;
  int take_out_status;
  std::string message;
};

class UnheldStamp : public BatchRunTest, public testing::WithParamInterface<UnheldStampCase> {};

TEST_P(UnheldStamp, TakesTheCopyOutAndStopsStampingAsAfterEsc) {
  const UnheldStampCase& c = GetParam();
  upload("A.ZIP", "a");
  upload("ODD.ZIP", "odd");
  upload("C.ZIP", "c");
  commands_.on_run = [&](std::string_view line) {
    if (line.starts_with("pkzip -d")) return c.take_out_status;
    if (line.find("ODD.ZIP -z") != std::string_view::npos) {
      scratch_.write("D/UP/ODD.ZIP", "odd" + std::string(100, '#'));
      return 0;
    }
    return interpret(std::string(line));
  };
  EXPECT_EQ(run_with(), BatchRun::kExitSomeFailed);
  EXPECT_EQ(row(16), "* ADD .ZIP comment to ODD.ZIP... Failed!");
  EXPECT_EQ(row(17), c.message);
  EXPECT_EQ(row(18), "* THE END");
  EXPECT_EQ(commands_.lines.back(), "pkzip -d -k D:\\UP\\ODD.ZIP AAAAAAAA.TXT > nul");
  EXPECT_EQ(commands_for("C.ZIP"), 0);
  EXPECT_EQ(scratch_.read("D/UP/C.ZIP"), "c");
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
  EXPECT_FALSE(scratch_.exists("C/AAAAAAAA.TXT"));
}

INSTANTIATE_TEST_SUITE_P(
    Run, UnheldStamp,
    testing::Values(
        UnheldStampCase{"TakenOut", 0,
                        "* ERROR: stamp of ODD.ZIP would not be recognised, stamping stopped!!!"},
        UnheldStampCase{"LeftIn", 3,
                        "* ERROR: AAAAAAAA.TXT is left in ODD.ZIP, stamping stopped!!!"}),
    [](const testing::TestParamInfo<UnheldStampCase>& info) { return info.param.name; });

// A list cut short (the working folder's disk full) would leave uploads unstamped with nothing
// said: the run ends with the failure the interpreter names, before any archive.
struct ListingFailureCase {
  int status;
  host::DosError raised;
};

class ListingFailure : public BatchRunTest,
                       public testing::WithParamInterface<ListingFailureCase> {};

TEST_P(ListingFailure, EndsTheRunAndDeletesWhatWasWritten) {
  upload("A.ZIP", "a");
  commands_.on_run = [&](std::string_view line) {
    if (line.find(" dir ") == std::string_view::npos) return 0;
    scratch_.write("C/DIR.$$$", "A.Z");
    return GetParam().status;
  };
  EXPECT_EQ(error_of([&] { run_with(); }), GetParam().raised);
  EXPECT_EQ(run_.place().step, 8);
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
  EXPECT_EQ(commands_.lines.size(), 2u);
  EXPECT_EQ(scratch_.read("D/UP/A.ZIP"), "a");
}

INSTANTIATE_TEST_SUITE_P(
    Run, ListingFailure,
    testing::Values(ListingFailureCase{61, host::DosError::DiskFull},
                    ListingFailureCase{75, host::DosError::PathFileAccessError},
                    ListingFailureCase{1, host::DosError::PathFileAccessError}));

TEST_F(BatchRunTest, AFailingUnprotectLineIsTheFilesOwnAndTheRunGoesOn) {
  upload("A.ZIP", "a");
  commands_.on_run = [this](std::string_view line) {
    if (line.find(" attrib ") != std::string_view::npos) return 1;
    return interpret(std::string(line));
  };
  EXPECT_EQ(run_with(), 0);
  EXPECT_EQ(scratch_.read("D/UP/A.ZIP"), "a" + kStamp);
}

TEST_F(BatchRunTest, ATypedFolderWithASwitchCharacterIsBadFileNameBeforeAnyLine) {
  for (std::string_view reply : {"/W\r", "D:\\UP/W\r"}) {
    SCOPED_TRACE(reply);
    commands_.lines.clear();
    EXPECT_EQ(error_of([&] { run_with(reply); }), host::DosError::BadFileName);
    EXPECT_TRUE(commands_.lines.empty());
  }
}

}  // namespace

namespace {

// A dry run takes the same steps and changes nothing: no attrib, no copy, no journal, no
// pkzip line but its check, and each archive's verdict on the status row and to the listeners.
TEST_F(BatchRunTest, ADryRunChecksEachArchiveAndChangesNothing) {
  upload("NEW.ZIP", "new");
  upload("OLD.ZIP", "old" + kStamp);
  upload("BAD.ZIP", "bad");
  upload("RO.ZIP", "read-only");
  std::filesystem::permissions(scratch_ / "D/UP/RO.ZIP", std::filesystem::perms::owner_read);
  commands_.on_run = [this](std::string_view line) {
    if (line.starts_with("pkzip -t") && line.find("BAD.ZIP") != std::string_view::npos) return 2;
    return interpret(std::string(line));
  };
  OutcomeRecord record;
  run_.tell(record);
  run_.dry_run();
  EXPECT_EQ(run_with(), BatchRun::kExitSomeFailed);
  EXPECT_EQ(row(12), "* Dry run: no file is changed");
  EXPECT_EQ(commands_.lines,
            (std::vector<std::string>{"if exist D:\\UP\\*.zip dir D:\\UP\\*.zip /B > dir.$$$",
                                      "pkzip -t D:\\UP\\NEW.ZIP > nul",
                                      "pkzip -t D:\\UP\\BAD.ZIP > nul"}));
  EXPECT_EQ(record.seen, (std::vector<std::string>{"folder D:\\UP\\ UP", "stamped NEW.ZIP NEW.ZIP",
                                                   "skipped OLD.ZIP OLD.ZIP",
                                                   "failed BAD.ZIP BAD.ZIP",
                                                   "stamped RO.ZIP RO.ZIP"}));
  EXPECT_EQ(row(17), "* Would stamp RO.ZIP");
  EXPECT_EQ(row(18), "* THE END");
  EXPECT_EQ(row(19), "* Would refuse BAD.ZIP: pkzip refused it");
  EXPECT_EQ(scratch_.read("D/UP/NEW.ZIP"), "new");
  EXPECT_EQ(scratch_.read("D/UP/BAD.ZIP"), "bad");
  EXPECT_FALSE(scratch_.exists("C/DIR.$$$"));
  EXPECT_FALSE(scratch_.exists("C/.tulvexa-run"));
  EXPECT_FALSE(scratch_.exists("C/AAAAAAAA.TXT"));
}

// Given as an argument, an upload folder without archives is nothing to do: no run error.
// Typed at the prompt, it stays the run error of a list that was never made.
TEST_F(BatchRunTest, AnEmptyUploadFolderIsNoErrorInAnUnattendedRun) {
  std::filesystem::create_directories(scratch_ / "D/UP");
  commands_.on_run = [](std::string_view) { return 0; };  // "if exist" finds nothing to list
  OutcomeRecord record;
  run_.tell(record);
  run_.unattended();
  EXPECT_EQ(run_with(), 0);
  EXPECT_EQ(row(16), "* THE END");
  EXPECT_EQ(record.seen.back(), "no archives in D:\\UP");
}

TEST_F(BatchRunTest, AnEmptyTypedUploadFolderIsStillFileNotFound) {
  std::filesystem::create_directories(scratch_ / "D/UP");
  commands_.on_run = [](std::string_view) { return 0; };
  EXPECT_EQ(error_of([&] { run_with(); }), host::DosError::FileNotFound);
  EXPECT_EQ(run_.place(), run::run_step::kListOpen);
}

// Esc and a stop signal say how many names of the list were not looked at.
TEST_F(BatchRunTest, EscTellsHowManyArchivesWereNotLookedAt) {
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"}) upload(name, "x");
  OutcomeRecord record;
  run_.tell(record);
  keyboard_.type("D:\\UP\r");
  keyboard_.press({host::Key::kEsc, 0});
  EXPECT_EQ(run_.run(), 0);
  EXPECT_EQ(record.seen.back(), "stopped by Esc, 2 left");
  EXPECT_EQ(row(17), "* Abort!");
}

}  // namespace

namespace {

// A failure row holds its reason in one row of the screen, whatever a command wrote.
TEST(FailureRow, IsOneRowOfAtMostSeventyNineColumnsWithoutControlCharacters) {
  EXPECT_EQ(run::ScreenReport::failure_row("BAD.ZIP", "refused: not a ZIP"),
            "* Failed BAD.ZIP: refused: not a ZIP");
  std::string row = run::ScreenReport::failure_row("BAD.ZIP", std::string(200, 'x'));
  EXPECT_EQ(row.size(), 79u);
  EXPECT_EQ(run::ScreenReport::failure_row("A.ZIP", "\x1b[2Jgone\r\n\a"),
            "* Failed A.ZIP:  [2Jgone   ");
}

}  // namespace

namespace {

// A run error while finishing what a stopped run left names that step and that archive, not
// the listing that comes after it.
TEST_F(BatchRunTest, ARunErrorWhileFinishingAStoppedStampNamesThatStepAndItsArchive) {
  upload("A.ZIP", "a");
  const std::filesystem::path archive = scratch_ / "D" / "UP" / "A.ZIP";
  stamping::JournalRecord record{stamping::StampStep::CommentBeingSet,
                                 *host::plain_file_identity(archive), archive.string(),
                                 "D:\\UP\\A.ZIP", "Q7ZK03LB.TXT"};
  scratch_.write("C/.tulvexa-run", stamping::RunJournal::encode(record, 1));
  commands_.on_run = [](std::string_view line) -> int {
    if (line.starts_with("pkzip -t")) throw io::RunError(host::DosError::IllegalFunctionCall);
    return 0;
  };
  try {
    run_with();
    FAIL() << "no run error";
  } catch (const io::RunError& error) {
    EXPECT_EQ(run_.place(), run::run_step::kStoppedRunFinish);
    EXPECT_EQ(run::run_error_in_english(error, run_.place(), run_, dos_),
              "run error 5, illegal function call, while finishing the stamp that a stopped run "
              "left (step 0008:0001), D:\\UP\\A.ZIP");
  }
  EXPECT_TRUE(scratch_.exists("C/.tulvexa-run"));  // kept for the next run
}

}  // namespace
