// CommandShell against a stand-in interpreter that records what it was given.
#include "platform/command_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "io/run_error.h"
#include "support/run_error_of.h"
#include "support/scratch_folder.h"

using platform::CommandRunner;
using platform::CommandShell;
using platform::print_messages;
using run::ConsoleScreen;
using run::ScreenPosition;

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
  {
    CommandRunner::Hold held = shell.hold({{"UP.ZIP", "/u/up.zip"}});
    shell.run("pkzip");
    EXPECT_EQ(recorded(), "/C\npkzip\nboard=node 1\npins=UP.ZIP:2f752f75702e7a6970\n");
  }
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
  EXPECT_EQ(error_of([&] { shell.run(std::string(125, 'y')); }),
            host::DosError::IllegalFunctionCall);
  EXPECT_EQ(recorded(), "/C\n" + std::string(124, 'x') + "\nboard=node 1\n");
}

TEST_F(CommandShellTest, AnInterpreterThatCannotStartIsIllegalFunctionCall) {
  for (auto shell : {CommandShell(dos_, environment(), "/nonexistent/command"),
                     CommandShell(dos_, environment({"COMSPEC=C:\\MISSING.COM"}), interpreter_)}) {
    EXPECT_EQ(error_of([&] { shell.run("dir"); }), host::DosError::IllegalFunctionCall);
  }
}

TEST_F(CommandShellTest, HandsTheTerminalOverAroundEachCommand) {
  std::vector<bool> calls;
  CommandShell shell(dos_, environment(), interpreter_, [&](bool running) { calls.push_back(running); });
  shell.run("dir");
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// Commands' failure messages: an interpreter that runs its line with sh, so each case says
// what a command writes to its standard error.
class CommandMessagesTest : public CommandShellTest {
 protected:
  CommandMessagesTest() {
    says_ = scratch_ / "C" / "SAYS.SH";
    scratch_.write("C/SAYS.SH", "#!/bin/sh\neval \"$2\"\n");
    ::chmod(says_.c_str(), 0755);
  }
  std::filesystem::path says_;
};

TEST_F(CommandMessagesTest, AreShownOnceTheCommandEndedAndKeptUntilTaken) {
  CommandShell shell(dos_, environment(), says_);
  std::vector<std::string> shown;
  shell.show_messages([&](std::string_view text) { shown.emplace_back(text); });
  EXPECT_EQ(shell.run("printf 'File not found\\r\\n' >&2; printf 'listing\\r\\n'; exit 1"), 1);
  EXPECT_EQ(shell.run("true"), 0);  // says nothing: nothing shown
  EXPECT_EQ(shell.run("printf 'Access denied - A.ZIP\\r\\n' >&2"), 0);
  EXPECT_EQ(shown, (std::vector<std::string>{"File not found\r\n", "Access denied - A.ZIP\r\n"}));
  EXPECT_EQ(shell.take_messages(), "File not found\r\nAccess denied - A.ZIP\r\n");
  EXPECT_EQ(shell.take_messages(), "");
}

TEST_F(CommandMessagesTest, AFloodNeverStallsTheCommandAndOnlyItsStartIsKept) {
  // A megabyte is sixteen times what a pipe holds: a command whose pipe is not read blocks.
  CommandShell shell(dos_, environment(), says_);
  std::string shown;
  shell.show_messages([&](std::string_view text) { shown += text; });
  EXPECT_EQ(shell.run("head -c 1048576 /dev/zero | tr '\\0' x >&2; exit 4"), 4);
  EXPECT_EQ(shown, std::string(CommandShell::kMostMessageBytes, 'x'));
  EXPECT_EQ(shell.take_messages().size(), CommandShell::kMostMessageBytes);
}

TEST_F(CommandMessagesTest, AChildLeftRunningWithThePipeDoesNotHoldTheRun) {
  CommandShell shell(dos_, environment(), says_);
  EXPECT_EQ(shell.run("sleep 600 & echo $! >&2; exit 0"), 0);
  std::string pid = shell.take_messages();
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

TEST(PrintMessages, LineByLineAtTheCursorWithControlCharactersAsBlanks) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;  // rows 1-3, trailing blanks cut
    ScreenPosition cursor;
  };
  const Case cases[] = {
      {"File not found\r\n", {">>File not found", "", ""}, {2, 1}},
      {"one\ntwo\r\n", {">>one", "two", ""}, {3, 1}},
      {"no end", {">>no end", "", ""}, {1, 9}},
      {"\x1b[2J\x07" "bell\r\n", {">> [2J bell", "", ""}, {2, 1}},
      {"\x82" "t\x82\r\n", {">>\x82" "t\x82", "", ""}, {2, 1}},  // code page 850 as it is
  };
  for (const Case& c : cases) {
    host::Video video;
    ConsoleScreen screen(video);
    screen.clear();
    screen.print(">>");
    print_messages(screen, c.text);
    std::vector<std::string> rows;
    for (int r = 1; r <= 3; ++r) {
      std::string row = video.row_text(r);
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    EXPECT_EQ(rows, c.rows) << c.text;
    EXPECT_EQ(screen.cursor(), c.cursor) << c.text;
  }
}

}  // namespace
