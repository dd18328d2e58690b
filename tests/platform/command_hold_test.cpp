// Holding the archive in hand for the commands, and finding the bundled commands: never in the
// board's working folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/system/process.h"
#include "platform/command_shell.h"
#include "support/fake_commands.h"
#include "support/scratch_folder.h"

using platform::CommandRunner;
using platform::CommandShell;
using platform::HeldFile;

namespace {

namespace fs = std::filesystem;

const HeldFile kOuter{"UP.ZIP", "/srv/bbs/D/UP/up.zip"};
const HeldFile kInner{"MY_UPL~1.ZIP", "/srv/bbs/D/UP/My upload.zip"};

TEST(CommandHold, EndingGivesBackWhatWasHeldBeforeItNestedOrNot) {
  FakeCommands commands;
  commands.run("dir");
  {
    CommandRunner::Hold outer = commands.hold({kOuter});
    commands.run("pkzip outer");
    {
      CommandRunner::Hold inner = commands.hold({kInner});
      commands.run("pkzip inner");
      CommandRunner::Hold none = commands.hold({});
      commands.run("copy");
    }
    commands.run("pkzip outer again");
  }
  commands.run("dir again");
  const std::vector<std::vector<HeldFile>> expected = {{}, {kOuter}, {kInner}, {}, {kOuter}, {}};
  EXPECT_EQ(commands.pins_of_lines, expected);
}

// A run error (a journal that cannot be written, say) in the middle of an archive's commands
// must not leave the next archive's commands finding this one's file.
TEST(CommandHold, AnExceptionEndsTheHoldToo) {
  FakeCommands commands;
  commands.on_run = [](std::string_view line) -> int {
    if (line == "pkzip fails") throw std::runtime_error("run error");
    return 0;
  };
  try {
    CommandRunner::Hold held = commands.hold({kOuter});
    commands.run("pkzip fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(commands.held().empty());
}

TEST(BundledCommands, AreFoundBesideTheProgramThroughItsOwnLink) {
  ScratchFolder scratch;
  scratch.write("prefix/bin/tulvexa", "");
  fs::path link = scratch / "exe";
  fs::create_symlink(scratch / "prefix" / "bin" / "tulvexa", link);
  host::Result<fs::path> folder = host::executable_folder(link);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, scratch / "prefix" / "bin");
  host::Result<fs::path> interpreter = CommandShell::bundled_interpreter(link);
  ASSERT_TRUE(interpreter);
  EXPECT_EQ(interpreter->filename(), "command");
  EXPECT_EQ(interpreter->parent_path().filename(), "tulvexa");
  EXPECT_EQ(interpreter->parent_path().parent_path().parent_path(), scratch / "prefix");
}

// Without /proc the program cannot tell where it lies: the working folder, which is the
// board's and may hold a "command" an uploader put there, is never taken for it.
TEST(BundledCommands, AnUnreadableLinkIsAnErrorNeverTheWorkingFolder) {
  ScratchFolder scratch;
  for (const fs::path& self : {scratch / "no link", scratch.path()}) {
    host::Result<fs::path> folder = host::executable_folder(self);
    EXPECT_EQ(folder.error(), host::DosError::PathNotFound) << self;
    EXPECT_EQ(CommandShell::bundled_interpreter(self).error(), host::DosError::PathNotFound)
        << self;
  }
  EXPECT_EQ(CommandShell::kCommandsNotFound,
            "tulvexa: cannot find its commands: the folder of its own executable cannot be read "
            "(/proc/self/exe)\n");
}

}  // namespace
