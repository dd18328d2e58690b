// The archive in hand: its DOS path joined once, the file it found, and the hold of that file
// for pkzip's commands, which ends with them however they end.
#include "stamping/archive_in_hand.h"

#include <gtest/gtest.h>

#include "host/console/video.h"
#include "io/run_error.h"
#include "stamping/archiver_commands.h"
#include "stamping/undo_journals.h"
#include "support/fake_commands.h"
#include "support/scratch_folder.h"

using io::Files;
using io::RunError;
using platform::HeldFile;
using run::ConsoleScreen;
using stamping::ArchiveInHand;
using stamping::ArchiverCommands;
using stamping::TailFingerprint;
using stamping::UndoJournals;

namespace {

namespace fs = std::filesystem;

class ArchiveInHandTest : public testing::Test {
 protected:
  ArchiveInHandTest() { scratch_.write("D/UP/My upload.zip", "archive"); }
  ScratchFolder scratch_;
  host::DosFileSystem dos_{host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C"};
  Files files_{dos_};
  host::Video video_;
  ConsoleScreen screen_{video_};
  FakeCommands commands_;
};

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
  commands_.on_run = [](std::string_view line) { return line.find(" -z ") == line.npos ? 0 : 4; };
  ArchiverCommands::Stamp stamped = ArchiverCommands::stamp(
      screen_, {16, 1}, commands_, files_, TailFingerprint::Window(77, 'x'), archive, "Q7ZK03LB.TXT");
  EXPECT_EQ(stamped, ArchiverCommands::Stamp::Failed);
  ASSERT_EQ(commands_.lines.size(), 3u);
  EXPECT_EQ(commands_.lines[2], "pkzip -d -k D:\\UP\\MY_UPL~1.ZIP Q7ZK03LB.TXT > nul");
  for (const std::vector<HeldFile>& held : commands_.pins_of_lines) {
    EXPECT_EQ(held, std::vector<HeldFile>{*archive.file});
  }
  EXPECT_TRUE(commands_.held().empty());
}

// A command line refused by the shell (too long, an interpreter that will not start) ends the
// run with a run error: the hold must not outlive it.
TEST_F(ArchiveInHandTest, ARunErrorInTheMiddleOfTheCommandsEndsTheHold) {
  ArchiveInHand archive = ArchiveInHand::find(files_, "D:\\UP\\", "MY_UPL~1.ZIP");
  commands_.on_run = [](std::string_view line) -> int {
    if (line.find(" -z ") != line.npos) throw RunError(host::DosError::IllegalFunctionCall);
    return 0;
  };
  EXPECT_THROW(ArchiverCommands::stamp(screen_, {16, 1}, commands_, files_,
                                       TailFingerprint::Window(77, 'x'), archive, "Q7ZK03LB.TXT"),
               RunError);
  EXPECT_EQ(commands_.lines.size(), 2u);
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
