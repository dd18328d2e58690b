// The archive in hand: its DOS path joined once, the file it found, and the hold of that file
// for pkzip's commands, which ends with them however they end.
#include "stamping/archive_in_hand.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "io/run_error.h"
#include "stamping/archive_stamp.h"
#include "stamping/listed_upload.h"
#include "stamping/undo_journals.h"
#include "support/fake_commands.h"
#include "support/scratch_folder.h"

using io::Files;
using io::RunError;
using platform::HeldFile;
using stamping::ArchiveInHand;
using stamping::ArchiveStamp;
using stamping::StampOutcome;
using stamping::TailFingerprint;
using stamping::UndoJournals;

namespace {

namespace fs = std::filesystem;

class ArchiveInHandTest : public testing::Test {
 protected:
  ArchiveInHandTest() {
    scratch_.write("D/UP/My upload.zip", "archive");
    scratch_.write("C/PROMO.TXT", "publicity");
    stamp_.prepare(ArchiveStamp::Mode::Stamp, TailFingerprint::Window(77, 'x'), "C:\\PROMO.TXT");
  }
  // The copy command makes the copy; `pkzip` answers as `status` tells for each line.
  void answer(std::function<int(std::string_view)> status) {
    commands_.on_run = [this, status](std::string_view line) {
      if (line.starts_with("copy /Y ")) scratch_.write("C/" + std::string(line.substr(21, 12)), "pub");
      return line.starts_with("pkzip") ? status(line) : 0;
    };
  }
  ScratchFolder scratch_;
  host::DosFileSystem dos_{host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C"};
  Files files_{dos_};
  FakeCommands commands_;
  stamping::StampEvents events_;
  stamping::TimeSeededRandom random_;
  stamping::RunJournal journal_{scratch_ / "C"};
  ArchiveStamp stamp_{events_, commands_, files_, random_, journal_};
  stamping::UploadFolder up_ = stamping::UploadFolder::from_reply(dos_, "D:\\UP\\");
};

// The look that found an archive serves the open of its tail only while its name still holds
// that file with no other name; anything else is looked at again, as any name is, so a link or
// a second name put there meanwhile is never read through.
TEST_F(ArchiveInHandTest, TheLookThatFoundItOpensItsTailOnlyWhileItIsThatFile) {
  const std::string original(100, 'A');
  fs::path up = scratch_ / "D" / "UP";
  scratch_.write("OUT/SECRET.ZIP", std::string(100, 'S'));
  struct Case {
    const char* meanwhile;
    std::function<void()> change;
    std::optional<char> tail_of;  // nothing: not opened
  };
  const Case cases[] = {
      {"nothing", [] {}, 'A'},
      {"another upload renamed over it",
       [&] {
         scratch_.write("D/UP/.in", std::string(100, 'B'));
         fs::rename(up / ".in", up / "CASE.ZIP");
       },
       'B'},
      {"a link to a file outside in its place",
       [&] {
         fs::remove(up / "CASE.ZIP");
         fs::create_symlink(scratch_ / "OUT/SECRET.ZIP", up / "CASE.ZIP");
       },
       std::nullopt},
      {"a second name made outside",
       [&] { ASSERT_EQ(::link((up / "CASE.ZIP").c_str(), (scratch_ / "OUT/SECOND.ZIP").c_str()), 0); },
       std::nullopt},
      {"a folder in its place",
       [&] {
         fs::remove(up / "CASE.ZIP");
         fs::create_directory(up / "CASE.ZIP");
       },
       std::nullopt},
      {"gone", [&] { fs::remove(up / "CASE.ZIP"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove_all(up / "CASE.ZIP");
    fs::remove(scratch_ / "OUT/SECOND.ZIP");
    scratch_.write("D/UP/CASE.ZIP", original);
    std::optional<host::DosEntry> looked = files_.locate("D:\\UP\\CASE.ZIP");
    ASSERT_TRUE(looked && looked->identity) << c.meanwhile;
    c.change();
    std::optional<stamping::ListedUpload::Opened> opened =
        stamping::ListedUpload::open(files_, "D:\\UP\\CASE.ZIP", *looked);
    ASSERT_EQ(opened.has_value(), c.tail_of.has_value()) << c.meanwhile;
    if (!opened) continue;
    EXPECT_EQ(opened->tail, TailFingerprint::Window(77, *c.tail_of)) << c.meanwhile;
    opened->archive.close();
  }
}

TEST_F(ArchiveInHandTest, IsFoundAsTheFolderAndTheListedNameJoined) {
  ArchiveInHand found = ArchiveInHand::find(files_, "D:\\UP\\", "MY_UPL~1.ZIP");
  EXPECT_EQ(found.path, "D:\\UP\\MY_UPL~1.ZIP");
  EXPECT_EQ(found.name, "MY_UPL~1.ZIP");
  ASSERT_TRUE(found.file.has_value());
  EXPECT_EQ(found.file->dos_name, "MY_UPL~1.ZIP");
  EXPECT_EQ(found.file->host_path, scratch_ / "D" / "UP" / "My upload.zip");
  EXPECT_EQ(found.file->identity, host::plain_file_identity(found.file->host_path));
  // Typed in lower case, the path stays as typed; the file is found all the same.
  EXPECT_EQ(ArchiveInHand::find(files_, "d:\\up\\", "MY_UPL~1.ZIP").path, "d:\\up\\MY_UPL~1.ZIP");
  EXPECT_TRUE(ArchiveInHand::find(files_, "d:\\up\\", "MY_UPL~1.ZIP").file);
  // Gone, a device, on no drive: nothing to hold, and the commands look the name up as usual.
  for (std::string_view name : {"GONE.ZIP", "NUL.ZIP", "A+B.ZIP"}) {
    EXPECT_FALSE(ArchiveInHand::find(files_, "D:\\UP\\", name).file) << name;
  }
  EXPECT_FALSE(ArchiveInHand::find(files_, "Q:\\UP\\", "MY_UPL~1.ZIP").file);
}

TEST_F(ArchiveInHandTest, EveryPkzipLineOfAStampIsHeldAndNothingAfterIt) {
  ArchiveInHand archive = ArchiveInHand::find(files_, "D:\\UP\\", "MY_UPL~1.ZIP");
  // The comment is refused: the copy is taken out again, under the same hold.
  answer([](std::string_view line) { return line.find(" -z ") == line.npos ? 0 : 4; });
  EXPECT_EQ(stamp_.stamp(up_, "MY_UPL~1.ZIP"), StampOutcome::Failed);
  ASSERT_EQ(commands_.lines.size(), 4u);
  EXPECT_TRUE(commands_.lines[0].starts_with("copy /Y C:\\PROMO.TXT "));
  EXPECT_TRUE(commands_.pins_of_lines[0].empty());  // the copy is no archive's
  std::string copy = commands_.lines[0].substr(21, 12);
  EXPECT_EQ(commands_.lines[3], "pkzip -d -k D:\\UP\\MY_UPL~1.ZIP " + copy + " > nul");
  for (std::size_t i = 1; i < commands_.lines.size(); ++i) {
    EXPECT_EQ(commands_.pins_of_lines[i], std::vector<HeldFile>{*archive.file}) << i;
  }
  EXPECT_TRUE(commands_.held().empty());
  EXPECT_FALSE(scratch_.exists("C/" + copy));
}

// A command line refused by the shell (too long, an interpreter that will not start) ends the
// run with a run error: the hold must not outlive it.
TEST_F(ArchiveInHandTest, ARunErrorInTheMiddleOfTheCommandsEndsTheHold) {
  answer([](std::string_view line) -> int {
    if (line.find(" -z ") != line.npos) throw RunError(host::DosError::IllegalFunctionCall);
    return 0;
  });
  EXPECT_THROW(stamp_.stamp(up_, "MY_UPL~1.ZIP"), RunError);
  EXPECT_EQ(commands_.lines.size(), 3u);
  EXPECT_TRUE(commands_.held().empty());
}

TEST_F(ArchiveInHandTest, OnlyAnUndoJournalBesideTheFileHasPkzipSettleIt) {
  ArchiveInHand archive = ArchiveInHand::find(files_, "D:\\UP\\", "MY_UPL~1.ZIP");
  EXPECT_EQ(UndoJournals::settle_if_left(commands_, archive), 0);
  EXPECT_TRUE(commands_.lines.empty());
  scratch_.write("D/UP/.My upload.zip.pkzip-undo", "journal");
  commands_.on_run = [](std::string_view) { return 6; };
  EXPECT_EQ(UndoJournals::settle_if_left(commands_, archive), 6);
  EXPECT_EQ(commands_.lines, std::vector<std::string>{"pkzip -t D:\\UP\\MY_UPL~1.ZIP > nul"});
  EXPECT_EQ(commands_.pins_of_lines.back(), std::vector<HeldFile>{*archive.file});
  EXPECT_TRUE(commands_.held().empty());
  // No file found: nothing to settle, whatever lies in the folder.
  ArchiveInHand gone = ArchiveInHand::find(files_, "D:\\UP\\", "GONE.ZIP");
  EXPECT_EQ(UndoJournals::settle_if_left(commands_, gone), 0);
  EXPECT_EQ(commands_.lines.size(), 1u);
}

}  // namespace
