// One archive's stamp as its listener hears it: the events in their order, the verdict with
// what the commands said about this archive alone, and what each mode runs.
#include "stamping/archive_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/run_error.h"
#include "support/fake_commands.h"
#include "support/scratch_folder.h"

using io::Files;
using stamping::ArchiveInHand;
using stamping::ArchiveStamp;
using stamping::StampOutcome;
using stamping::StampVerdict;
using stamping::TailFingerprint;
using stamping::UploadFolder;

namespace {

namespace fs = std::filesystem;

// Each event as one word and the archive's name; a verdict with what was said.
struct Heard : stamping::StampEvents {
  std::vector<std::string> events;
  void looking(const ArchiveInHand& a) override { events.push_back("looking " + a.name); }
  void skipped(const ArchiveInHand& a) override { events.push_back("skipped " + a.name); }
  void publicity(const ArchiveInHand& a) override { events.push_back("publicity " + a.name); }
  void copy_made(const ArchiveInHand& a) override { events.push_back("copy made " + a.name); }
  void comment(const ArchiveInHand& a) override { events.push_back("comment " + a.name); }
  void done(const ArchiveInHand& a, const StampVerdict& v) override {
    events.push_back("done " + a.name + " " + std::to_string(static_cast<int>(v.outcome)) + " [" +
                     v.said + "] " + stamping::short_reason(v));
  }
};

// Messages as a started command leaves them: each line's status and its standard error.
struct SayingCommands : FakeCommands {
  std::string said;
  std::string take_messages() override { return std::exchange(said, {}); }
};

class ArchiveStampTest : public testing::Test {
 protected:
  ArchiveStampTest() {
    scratch_.write("C/PROMO.TXT", "publicity");
    scratch_.write("D/UP/NEW.ZIP", "new");
    scratch_.write("D/UP/OLD.ZIP", "old" + std::string(100, '*'));
    commands_.on_run = [this](std::string_view line) {
      if (line.starts_with("copy /Y ")) scratch_.write("C/" + std::string(line.substr(21, 12)), "p");
      if (line.find(" -z ") != std::string_view::npos) {
        commands_.said += "pkzip: D:\\UP\\NEW.ZIP: refused: no end record; the file is unchanged\r\n";
        return 2;
      }
      return 0;
    };
  }
  void prepare(ArchiveStamp::Mode mode) {
    stamp_.prepare(mode, TailFingerprint::Window(std::string(77, '*')), "C:\\PROMO.TXT");
  }

  ScratchFolder scratch_;
  host::DosFileSystem dos_{host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C"};
  Files files_{dos_};
  SayingCommands commands_;
  Heard heard_;
  stamping::TimeSeededRandom random_;
  stamping::RunJournal journal_{scratch_ / "C"};
  ArchiveStamp stamp_{heard_, commands_, files_, random_, journal_};
  UploadFolder up_ = UploadFolder::from_reply(dos_, "D:\\UP\\");
};

TEST_F(ArchiveStampTest, TellsEachStepInOrderWithWhatTheCommandsSaidOfThisArchive) {
  prepare(ArchiveStamp::Mode::Stamp);
  commands_.said = "what the listing said\r\n";  // before the archive: not its reason
  EXPECT_EQ(stamp_.stamp(up_, "OLD.ZIP"), StampOutcome::Skipped);
  EXPECT_EQ(stamp_.stamp(up_, "NEW.ZIP"), StampOutcome::Failed);
  EXPECT_EQ(stamp_.stamp(up_, "GONE.ZIP"), StampOutcome::Failed);
  EXPECT_EQ(heard_.events,
            (std::vector<std::string>{
                "looking OLD.ZIP", "skipped OLD.ZIP", "looking NEW.ZIP", "publicity NEW.ZIP",
                "copy made NEW.ZIP", "comment NEW.ZIP",
                "done NEW.ZIP 2 [pkzip: D:\\UP\\NEW.ZIP: refused: no end record; the file is "
                "unchanged\r\n] refused: no end record",
                "looking GONE.ZIP", "done GONE.ZIP 2 [] no plain file of the folder"}));
  EXPECT_EQ(scratch_.read("D/UP/NEW.ZIP"), "new");
  EXPECT_EQ(stamp_.step(), stamping::StampStep::Looking);
}

TEST_F(ArchiveStampTest, ADryRunRunsOnlyPkzipsCheck) {
  prepare(ArchiveStamp::Mode::DryRun);
  EXPECT_EQ(stamp_.stamp(up_, "NEW.ZIP"), StampOutcome::Stamped);
  EXPECT_EQ(commands_.lines, std::vector<std::string>{"pkzip -t D:\\UP\\NEW.ZIP > nul"});
  EXPECT_EQ(commands_.pins_of_lines[0],
            (std::vector<platform::HeldFile>{{"NEW.ZIP", scratch_ / "D" / "UP" / "NEW.ZIP"}}));
  EXPECT_EQ(heard_.events, (std::vector<std::string>{"looking NEW.ZIP", "done NEW.ZIP 0 [] "}));
  EXPECT_FALSE(fs::exists(journal_.path()));
}

// A copy command that fails raises the run error of a full disk when the disk was full, as
// every full-disk failure does, and "file not found" for any other failure; no copy is left.
TEST_F(ArchiveStampTest, ACopyThatFailsRaisesDiskFullOnlyForAFullDisk) {
  const std::vector<std::pair<int, host::DosError>> cases = {
      {61, host::DosError::DiskFull}, {1, host::DosError::FileNotFound},
      {57, host::DosError::FileNotFound}};
  for (const auto& [status, raised] : cases) {
    commands_.on_run = [&, status = status](std::string_view line) {
      if (!line.starts_with("copy /Y ")) return 0;
      scratch_.write("C/" + std::string(line.substr(21, 12)), "part");
      return status;
    };
    prepare(ArchiveStamp::Mode::Stamp);
    try {
      (void)stamp_.stamp(up_, "NEW.ZIP");
      ADD_FAILURE() << status << ": no run error";
    } catch (const io::RunError& error) {
      EXPECT_EQ(error.code(), raised) << status;
    }
    for (const auto& entry : fs::directory_iterator(scratch_ / "C")) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "PROMO.TXT" || !name.ends_with(".TXT")) << status << ": " << name;
    }
    EXPECT_EQ(scratch_.read("D/UP/NEW.ZIP"), "new") << status;
  }
}

}  // namespace
