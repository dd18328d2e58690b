// CommandShell against a stand-in interpreter that records what it was given.
#include "platform/command_shell.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "command/file_snapshots.h"
#include "host/system/unique_fd.h"
#include "io/run_error.h"
#include "support/run_error_of.h"
#include "support/scratch_folder.h"

using platform::CommandRunner;
using platform::CommandShell;

namespace {

// Each test builds its own shell on environment(), runs a line through the script, then compares
// the whole record, so an extra argument, a split line or an unexpected pins entry shows up as a
// difference.
class CommandShellTest : public testing::Test {
 protected:
  CommandShellTest() : dos_(host::DriveMap::parse(scratch_.drives("C")), scratch_ / "C") {
    // Writes its arguments, one per line, and two environment entries, then exits with 3.
    interpreter_ = scratch_ / "C" / "SHELL.SH";
    // The first redirection truncates the record, so it describes the latest command alone. The
    // ${...+x} test tells an unset variable from an empty one: a pins line appears even if the
    // value is empty. Exit status 3 is one that neither success nor a common shell failure gives,
    // so a test that sees it knows the script ran to its end.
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
  // A shell whose script is to be recorded needs the RECORD entry, as the script writes to the
  // file it names. A test's own entries come first in the list.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) {
    extra.push_back("RECORD=" + (scratch_ / "record").string());
    extra.push_back("BOARD=node 1");
    return extra;
  }

  // Members are built in this order: dos_ takes its drives and its working folder from scratch_,
  // so scratch_ has to stay above it.
  ScratchFolder scratch_;
  host::DosFileSystem dos_;
  std::filesystem::path interpreter_;
};

TEST_F(CommandShellTest, PassesSlashCAndTheLineUnchangedWithTheEnvironment) {
  CommandShell shell(dos_, environment(), interpreter_);
  EXPECT_EQ(shell.run("copy /Y  A B > nul"), 3);
  // The two spaces and the redirection arrive inside one argument. Had the line been split into
  // words, the record would hold one row for each word.
  EXPECT_EQ(recorded(), "/C\ncopy /Y  A B > nul\nboard=node 1\n");
}

TEST_F(CommandShellTest, HandsOnThePinnedNamesOfTheMomentInPlaceOfInheritedOnes) {
  // The inherited value is there to be replaced: during the hold the script sees just the held
  // file, and after it no pins line at all, so the old value does not come back either.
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
  // COMSPECX stands first to catch a lookup that matches a mere prefix. The small letters of
  // C:\shell.sh still have to reach SHELL.SH, and the fallback path cannot start, so status 3
  // proves that COMSPEC was used.
  CommandShell shell(dos_, environment({"COMSPECX=C:\\NOPE", "COMSPEC=C:\\shell.sh"}),
                     "/nonexistent/command");
  EXPECT_EQ(shell.run("dir"), 3);
  EXPECT_EQ(recorded(), "/C\ndir\nboard=node 1\n");
}

// Whether the board's lines go to the interpreter installed with the program: the same file,
// by any name, and nothing else, whatever it is called.
TEST_F(CommandShellTest, KnowsWhetherTheLinesGoToTheBundledInterpreter) {
  std::filesystem::copy_file(interpreter_, scratch_ / "C" / "COPY.SH");
  std::filesystem::create_hard_link(interpreter_, scratch_ / "C" / "LINK.SH");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},        // no COMSPEC: the bundled one
      {"C:\\SHELL.SH", true},      // COMSPEC naming it
      {"C:\\LINK.SH", true},       // a second name of it
      {"C:\\COPY.SH", false},      // a copy of it is the board's own
      {"C:\\NOPE.SH", false},      // nothing: no line will run
  };
  for (const auto& [comspec, bundled] : cases) {
    std::vector<std::string> entries;
    if (comspec) entries.push_back("COMSPEC=" + *comspec);
    CommandShell shell(dos_, environment(entries), interpreter_);
    EXPECT_EQ(shell.runs_bundled_interpreter(), bundled) << comspec.value_or("(unset)");
  }
}

// A started interpreter learns where the bundled programs are, and only from the run.
TEST_F(CommandShellTest, TellsAStartedInterpreterWhereTheBundledProgramsAre) {
  scratch_.write("C/TELLS.SH", "#!/bin/sh\nprintf '%s\\n' \"$TULVEXA_COMMANDS\" > \"$RECORD\"\n");
  ::chmod((scratch_ / "C" / "TELLS.SH").c_str(), 0755);
  CommandShell shell(dos_, environment({"COMSPEC=C:\\TELLS.SH", "TULVEXA_COMMANDS=/board/bin"}),
                     "/usr/libexec/tulvexa/command");
  EXPECT_EQ(shell.run("pkzip"), 0);
  EXPECT_EQ(recorded(), "/usr/libexec/tulvexa\n");
}

TEST_F(CommandShellTest, LinesUpTo124CharactersRunAndLongerOnesNever) {
  CommandShell shell(dos_, environment(), interpreter_);
  EXPECT_EQ(shell.run(std::string(124, 'x')), 3);
  EXPECT_EQ(error_of([&] { shell.run(std::string(125, 'y')); }),
            host::DosError::IllegalFunctionCall);
  // The record still holds the 124 x's of the first run: the line of 125 was refused before the
  // interpreter started, or it would have overwritten them.
  EXPECT_EQ(recorded(), "/C\n" + std::string(124, 'x') + "\nboard=node 1\n");
}

TEST_F(CommandShellTest, AnInterpreterThatCannotStartIsIllegalFunctionCall) {
  struct Case {
    std::vector<std::string> environment;
    std::filesystem::path bundled;
  };
  for (const Case& c : {Case{environment(), "/nonexistent/command"},
                        Case{environment({"COMSPEC=C:\\MISSING.COM"}), interpreter_}}) {
    CommandShell shell(dos_, c.environment, c.bundled);
    EXPECT_EQ(error_of([&] { shell.run("dir"); }), host::DosError::IllegalFunctionCall);
  }
}

TEST_F(CommandShellTest, HandsTheTerminalOverAroundEachCommand) {
  std::vector<bool> calls;
  // The callback gets true before the command and false after it. It writes to calls by reference,
  // so calls is declared first and outlives the shell.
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
    // $1 is /C and $2 the whole line. The script ends with the status of the eval, so a line's own
    // exit status reaches run().
    scratch_.write("C/SAYS.SH", "#!/bin/sh\neval \"$2\"\n");
    ::chmod(says_.c_str(), 0755);
  }
  std::filesystem::path says_;
};

TEST_F(CommandMessagesTest, AreShownOnceTheCommandEndedAndKeptUntilTaken) {
  CommandShell shell(dos_, environment(), says_);
  std::vector<std::string> shown;
  // The callback gets one text for each command that wrote something, while take_messages() joins
  // the texts of all runs since the last take and empties the store. The word "listing" goes to
  // standard output and so is in neither.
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
  // The shell gets to exit 4 after the whole pipeline has ended, so this status shows that the
  // writer was not left blocked. The bytes past the limit are dropped from both the shown and the
  // kept text.
  EXPECT_EQ(shell.run("head -c 1048576 /dev/zero | tr '\\0' x >&2; exit 4"), 4);
  EXPECT_EQ(shown, std::string(CommandShell::kMostMessageBytes, 'x'));
  EXPECT_EQ(shell.take_messages().size(), CommandShell::kMostMessageBytes);
}

TEST_F(CommandMessagesTest, AChildLeftRunningWithThePipeDoesNotHoldTheRun) {
  CommandShell shell(dos_, environment(), says_);
  // The sleep inherits standard error, so the pipe has no end of file for ten minutes. The run has
  // to end with the interpreter's exit, and still deliver the process number written before it.
  EXPECT_EQ(shell.run("sleep 600 & echo $! >&2; exit 0"), 0);
  std::string pid = shell.take_messages();
  // std::stoi throws on empty text, so the test stops here first. The line end after the number
  // does no harm, as stoi stops at it.
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

// The built interpreter: where TULVEXA_LIBEXEC says, else beside this test in the build tree.
std::optional<std::filesystem::path> built_interpreter() {
  std::vector<std::filesystem::path> places;
  if (const char* libexec = std::getenv("TULVEXA_LIBEXEC")) {
    places.push_back(std::filesystem::path(libexec) / "command");
  }
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Two levels up from the program: build/tests/x gives build/libexec/tulvexa/command.
  if (!error) places.push_back(self.parent_path().parent_path() / "libexec/tulvexa/command");
  // The first place that exists wins, so a TULVEXA_LIBEXEC without the program still leaves the
  // build tree to be tried.
  for (const std::filesystem::path& program : places) {
    if (std::filesystem::exists(program)) return program;
  }
  return std::nullopt;
}

// The bundled interpreter's lines, run in this process or started. Drive C is HERE as the run
// maps it; `started_sees` is what a started interpreter is told, so that the file a copy makes
// says which of the two ran the line.
class BundledLines : public testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::filesystem::path> found = built_interpreter();
    // A skip in SetUp returns at once and keeps the test body from running, so no test sees an
    // empty interpreter_.
    if (!found) GTEST_SKIP() << "the built interpreter is not there";
    interpreter_ = *found;
    // Both folders get the source file, so the copy succeeds wherever the line runs and its place
    // alone tells which one ran it.
    for (const char* folder : {"HERE", "STARTED"}) {
      scratch_.write(std::string(folder) + "/SRC.TXT", "x");
    }
  }
  CommandShell shell(const std::string& started_sees) {
    // The DOS_DRIVES entry reaches a started interpreter, while a line run in this process goes
    // through dos_, which maps C to HERE.
    CommandShell shell(dos_, {"DOS_DRIVES=" + started_sees}, interpreter_);
    shell.run_bundled_lines_here();
    return shell;
  }
  std::string here_drives() const { return "C=" + (scratch_ / "HERE").string(); }

  ScratchFolder scratch_;
  host::DosFileSystem dos_{host::DriveMap::parse("C=" + (scratch_ / "HERE").string()),
                           scratch_ / "HERE"};
  std::filesystem::path interpreter_;
};

TEST_F(BundledLines, RunHereUnlessTheyHoldAnArchiveKeptApart) {
  struct Case {
    const char* what;
    std::vector<platform::HeldFile> held;
    bool kept_apart;
    const char* ran_in;  // the folder where the copy was made
  };
  const std::filesystem::path kept = "/u/KEPT.ZIP";
  const Case cases[] = {
      {"nothing held", {}, false, "HERE"},
      {"another archive held than the one kept apart", {{"OTHER.ZIP", "/u/OTHER.ZIP"}}, true,
       "HERE"},
      {"the archive kept apart held", {{"KEPT.ZIP", kept}}, true, "STARTED"},
      {"the one kept apart after it held", {{"LATER.ZIP", "/u/LATER.ZIP"}}, true, "STARTED"},
  };
  for (const Case& c : cases) {
    // Copies left by the case before would satisfy the check below, so both are removed. Removing
    // a file that is not there is no error.
    std::filesystem::remove(scratch_ / "HERE/DST.TXT");
    std::filesystem::remove(scratch_ / "STARTED/DST.TXT");
    // The new variable hides the method of the same name even in its own initialiser, hence
    // this->.
    CommandShell shell = this->shell("C=" + (scratch_ / "STARTED").string());
    if (c.kept_apart) {
      shell.keep_apart(kept);
      // The second call adds to the first and does not replace it: the last two cases hold one
      // archive each and both must go to the started interpreter.
      shell.keep_apart("/u/LATER.ZIP");
    }
    CommandRunner::Hold hold = shell.hold(c.held);
    EXPECT_EQ(shell.run("copy /Y C:\\SRC.TXT C:\\DST.TXT > nul"), 0) << c.what;
    EXPECT_TRUE(scratch_.exists(std::string(c.ran_in) + "/DST.TXT")) << c.what;
  }
}

TEST_F(BundledLines, EndAsAStartedInterpreterEndsThem) {
  const char* lines[] = {
      "copy /Y C:\\SRC.TXT C:\\DST.TXT > nul",
      "copy /Y C:\\NOPE.TXT C:\\DST.TXT",
      "copy /Y C:\\SRC.TXT C:\\NO\\DST.TXT",
      "dir C:\\*.TXT /B > C:\\LIST.TXT",
      "pkzip -t C:\\SRC.TXT",
      "attrib +r C:\\NOPE.TXT",
      "nosuch",
      "copy A B >",
  };
  for (const char* line : lines) {
    std::vector<std::pair<int, std::string>> ends;
    for (bool here : {true, false}) {
      // A new shell for each pass, so that take_messages() returns what this one line said.
      CommandShell shell(dos_, {"DOS_DRIVES=" + here_drives()}, interpreter_);
      if (here) shell.run_bundled_lines_here();
      int status = shell.run(line);
      ends.emplace_back(status, shell.take_messages());
    }
    EXPECT_EQ(ends[0], ends[1]) << line;
    // A failing line must also say something. Checking the first end is enough, as the two were
    // just compared.
    EXPECT_FALSE(ends[0].second.empty() && ends[0].first != 0) << line;
  }
}

// The sysop saves the comment file while a run goes on, or takes it away: every archive of the
// run still gets the bytes that the run read, and the next run reads the file anew.
TEST_F(BundledLines, ReadAFileAsTheRunReadItWhateverHappensToItMeanwhile) {
  const std::string empty_archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  auto comment_of = [&](const std::string& name) {
    return scratch_.read("HERE/" + name).substr(empty_archive.size());
  };
  for (bool here : {true, false}) {
    for (const char* name : {"A.ZIP", "B.ZIP"}) scratch_.write(std::string("HERE/") + name, empty_archive);
    scratch_.write("HERE/KELVADRO.TXT", "as checked");
    {
      CommandShell shell(dos_, {"DOS_DRIVES=" + here_drives()}, interpreter_);
      if (here) shell.run_bundled_lines_here();
      shell.snapshot("C:\\KELVADRO.TXT", "as checked");
      scratch_.write("HERE/KELVADRO.TXT", "saved meanwhile");
      EXPECT_EQ(shell.run("pkzip -k C:\\A.ZIP -z < c:\\kelvadro.txt >> nul"), 0) << here;
      std::filesystem::remove(scratch_ / "HERE/KELVADRO.TXT");
      EXPECT_EQ(shell.run("pkzip -k C:\\B.ZIP -z < C:\\KELVADRO.TXT >> nul"), 0) << here;
      EXPECT_EQ(shell.take_messages(), "") << here;
    }
    EXPECT_EQ(comment_of("A.ZIP"), "as checked") << here;
    EXPECT_EQ(comment_of("B.ZIP"), "as checked") << here;

    scratch_.write("HERE/KELVADRO.TXT", "saved meanwhile");
    CommandShell next(dos_, {"DOS_DRIVES=" + here_drives()}, interpreter_);
    if (here) next.run_bundled_lines_here();
    EXPECT_EQ(next.run("pkzip -k C:\\A.ZIP -z < C:\\KELVADRO.TXT >> nul"), 0) << here;
    EXPECT_EQ(comment_of("A.ZIP"), "saved meanwhile") << here;
  }
}

// Snapshots come from the run alone: one named in the run's own environment is not handed on,
// and an interpreter given one that no run made reads the file as it is.
TEST_F(BundledLines, OnlyTheRunsOwnSnapshotsAreRead) {
  const std::string empty_archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  scratch_.write("HERE/A.ZIP", empty_archive);
  scratch_.write("HERE/KELVADRO.TXT", "on disk");
  // Sealed as the run's own are: only leaving it out of what is handed on keeps it unread.
  host::Result<int> sealed = command::hold_in_memory("forged");
  ASSERT_TRUE(sealed);
  host::UniqueFd sealed_fd(*sealed);
  std::string forged =
      command::file_snapshots_entry({{scratch_ / "HERE/KELVADRO.TXT", sealed_fd.get()}});
  for (bool here : {true, false}) {
    CommandShell shell(dos_, {"DOS_DRIVES=" + here_drives(), forged}, interpreter_);
    if (here) shell.run_bundled_lines_here();
    EXPECT_EQ(shell.run("pkzip -k C:\\A.ZIP -z < C:\\KELVADRO.TXT >> nul"), 0) << here;
    EXPECT_EQ(scratch_.read("HERE/A.ZIP").substr(empty_archive.size()), "on disk") << here;
  }
  // A descriptor that is no sealed file in memory is no snapshot, whoever names it.
  EXPECT_EQ(command::parse_file_snapshots(forged.substr(forged.find('=') + 1)).size(), 1u);
  host::UniqueFd unsealed(::memfd_create("not-a-snapshot", 0));
  ASSERT_TRUE(unsealed.valid());
  for (int fd : {unsealed.get(), 0, 1, 2}) {
    std::string entry = command::file_snapshots_entry({{scratch_ / "HERE/KELVADRO.TXT", fd}});
    EXPECT_EQ(command::parse_file_snapshots(entry.substr(entry.find('=') + 1)),
              std::vector<command::FileSnapshot>{})
        << fd;
  }
}

}  // namespace
