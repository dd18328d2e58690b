// CommandShell against a stand-in interpreter that records what it was given.
#include "platform/command_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "io/run_error.h"
#include "support/scratch_folder.h"

namespace {

class CommandShellTest : public testing::Test {
 protected:
  CommandShellTest() : dos_(host::DriveMap::parse(scratch_.drives("C")), scratch_ / "C") {
    // Writes its arguments, one per line, and two environment entries, then exits with 3.
    interpreter_ = scratch_ / "C" / "SHELL.SH";
    scratch_.write("C/SHELL.SH",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n"
                   "printf 'board=%s\\n' \"$BOARD\" >> \"$RECORD\"\n"
                   "if [ -n \"${DOS_PINNED_NAMES+x}\" ]; then\n"
                   "  printf 'pins=%s\\n' \"$DOS_PINNED_NAMES\" >> \"$RECORD\"\n"
                   "fi\n"
                   "exit 3\n");
    ::chmod(interpreter_.c_str(), 0755);
  }

  std::string recorded() { return scratch_.read("record"); }
  std::vector<std::string> environment(std::vector<std::string> extra = {}) {
    extra.push_back("RECORD=" + (scratch_ / "record").string());
    extra.push_back("BOARD=node 1");
    return extra;
  }

  ScratchFolder scratch_;
  host::DosFileSystem dos_;
  std::filesystem::path interpreter_;
};

TEST_F(CommandShellTest, PassesSlashCAndTheLineUnchangedWithTheEnvironment) {
  CommandShell shell(dos_, environment(), interpreter_);
  EXPECT_EQ(shell.run("copy /Y  A B > nul"), 3);
  EXPECT_EQ(recorded(), "/C\ncopy /Y  A B > nul\nboard=node 1\n");
}

TEST_F(CommandShellTest, HandsOnThePinnedNamesOfTheMomentInPlaceOfInheritedOnes) {
  CommandShell shell(dos_, environment({"DOS_PINNED_NAMES=OLD.ZIP:2f4f4c442e5a4950"}),
                     interpreter_);
  shell.pin_names({{"UP.ZIP", "/u/up.zip"}});
  shell.run("pkzip");
  EXPECT_EQ(recorded(), "/C\npkzip\nboard=node 1\npins=UP.ZIP:2f752f75702e7a6970\n");
  shell.pin_names({});
  shell.run("dir");
  EXPECT_EQ(recorded(), "/C\ndir\nboard=node 1\n");
}

TEST_F(CommandShellTest, TakesTheInterpreterFromComspecThroughTheDriveMap) {
  CommandShell shell(dos_, environment({"COMSPECX=C:\\NOPE", "COMSPEC=C:\\shell.sh"}),
                     "/nonexistent/command");
  EXPECT_EQ(shell.run("dir"), 3);
  EXPECT_EQ(recorded(), "/C\ndir\nboard=node 1\n");
}

TEST_F(CommandShellTest, LinesUpTo124CharactersRunAndLongerOnesNever) {
  CommandShell shell(dos_, environment(), interpreter_);
  EXPECT_EQ(shell.run(std::string(124, 'x')), 3);
  try {
    shell.run(std::string(125, 'y'));
    FAIL() << "a 125-character line ran";
  } catch (const RunError& e) {
    EXPECT_EQ(e.code(), host::DosError::IllegalFunctionCall);
  }
  EXPECT_EQ(recorded(), "/C\n" + std::string(124, 'x') + "\nboard=node 1\n");
}

TEST_F(CommandShellTest, AnInterpreterThatCannotStartIsIllegalFunctionCall) {
  for (auto shell : {CommandShell(dos_, environment(), "/nonexistent/command"),
                     CommandShell(dos_, environment({"COMSPEC=C:\\MISSING.COM"}), interpreter_)}) {
    try {
      shell.run("dir");
      FAIL() << "no interpreter, yet it ran";
    } catch (const RunError& e) {
      EXPECT_EQ(e.code(), host::DosError::IllegalFunctionCall);
    }
  }
}

TEST_F(CommandShellTest, HandsTheTerminalOverAroundEachCommand) {
  std::vector<bool> calls;
  CommandShell shell(dos_, environment(), interpreter_, [&](bool running) { calls.push_back(running); });
  shell.run("dir");
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

}  // namespace
