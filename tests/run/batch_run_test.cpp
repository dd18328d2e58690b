// Whole runs against the in-memory screen, a scripted keyboard and a command runner that plays
// the interpreter: it lists the archives, copies files and "stamps" by appending the stamp.
#include "run/batch_run.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/video.h"
#include "io/run_error.h"
#include "support/fake_commands.h"
#include "support/fake_keyboard.h"
#include "support/scratch_folder.h"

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
        run_(screen_, keyboard_, files_, commands_, random_, [] { return 0.0; }) {
    scratch_.write("C/TULVEXA.CNF", "C:\\REF.ZIP\r\nC:\\PROMO.TXT\r\n");
    scratch_.write("C/REF.ZIP", kStamp);
    scratch_.write("C/PROMO.TXT", "publicity");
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
      scratch_.write("D/UP/" + name, scratch_.read("D/UP/" + name) + kStamp);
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
    if (!line.starts_with("pkzip")) return interpret(std::string(line));
    if (line.find("~1.ZIP -z") != std::string_view::npos) {
      scratch_.write("D/UP/Cool upload 0.zip", "new");
    }
    return 0;
  };
  EXPECT_EQ(run_with(), 0);
  const std::filesystem::path up = scratch_ / "D" / "UP";
  std::map<std::string, std::vector<host::PinnedName>> pins;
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
    EXPECT_EQ(pinned, (std::vector<host::PinnedName>{
                          {first ? "COOL_U~1.ZIP" : "COOL_U~2.ZIP",
                           up / (first ? "Cool upload 1.zip" : "Cool upload 2.zip")}}))
        << line;
  }
  EXPECT_TRUE(commands_.pins.empty());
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
  try {
    run_with();
    FAIL() << "a missing reference file went unnoticed";
  } catch (const RunError& e) {
    EXPECT_EQ(e.code(), host::DosError::FileNotFound);
    EXPECT_EQ(run_.place().step, 6);
  }
  EXPECT_FALSE(scratch_.exists("C/NOSUCH.ZIP"));
}

// What main sets: one archive in place of the pattern, and a record of the outcomes.
struct OutcomeRecord : RunRecord {
  std::vector<std::string> seen;
  void upload_folder(std::string_view dos, const std::filesystem::path& host) override {
    seen.push_back("folder " + std::string(dos) + " " + host.filename().string());
  }
  void archive(Outcome outcome, std::string_view name, const std::filesystem::path& host,
               std::string_view) override {
    const char* word = outcome == Outcome::Stamped ? "stamped " : outcome == Outcome::Skipped ? "skipped " : "failed ";
    seen.push_back(word + std::string(name) + " " + host.filename().string());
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
  run_.record_to(&record);
  EXPECT_EQ(run_with(), 1);
  EXPECT_EQ(record.seen, (std::vector<std::string>{"folder D:\\UP\\ UP", "stamped A.ZIP A.ZIP",
                                                   "skipped B.ZIP B.ZIP", "failed C.ZIP C.ZIP"}));
}

}  // namespace
