// The command line: options parsed with no files at all, then FOLDER and ARCHIVE against
// scratch drives.
#include "run/arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_keyboard.h"
#include "support/scratch_folder.h"

using run::Arguments;
using run::ReplyKeyboard;
using run::RunTarget;
using run::parse_arguments;
using run::resolve_target;
using run::version_text;

namespace {

using Action = Arguments::Action;

// Rows go through parse_arguments alone and touch no file, so a target such as /srv/up need not
// exist.
TEST(ParseArguments, OptionsAndOneTarget) {
  // Rows are filled by position. The three flags have defaults so that most rows can stop after
  // problem; a row that sets log_skips must spell out wait and dry_run before it, as the --dry-run
  // --log-skips row does.
  struct Case {
    std::vector<std::string> words;
    // No value means the variable is unset, and "" means it is set but empty; the rows expect no
    // log from either.
    std::optional<std::string> log_variable;
    Action action;
    // A Usage row must give problem, because the loop dereferences it unchecked.
    std::optional<std::string> target, log, problem;
    bool wait = true, dry_run = false, log_skips = false;
  };
  // An option beats the variable: --log=b.log with env.log set gives b.log. A bare - is refused as
  // a log from either source, while ./- passes as a file name.
  const Case cases[] = {
      {{}, {}, Action::Run, {}, {}, {}},
      {{"D:\\UPLOAD"}, {}, Action::Run, "D:\\UPLOAD", {}, {}},
      {{"--help"}, {}, Action::Help, {}, {}, {}},
      {{"-h", "D:\\X"}, {}, Action::Help, "D:\\X", {}, {}},
      {{"--version"}, {}, Action::Version, {}, {}, {}},
      {{"--vers"}, {}, Action::Version, {}, {}, {}},  // a unique beginning is the option
      {{"--version", "--help"}, {}, Action::Help, {}, {}, {}},
      {{"--log", "a.log", "/srv/up"}, {}, Action::Run, "/srv/up", "a.log", {}},
      {{"/srv/up", "--log", "a.log"}, {}, Action::Run, "/srv/up", "a.log", {}},  // any order
      {{"--log=b.log"}, "env.log", Action::Run, {}, "b.log", {}},
      {{}, "env.log", Action::Run, {}, "env.log", {}},
      {{}, "", Action::Run, {}, {}, {}},  // an empty TULVEXA_LOG is none
      {{"--log", "./-"}, {}, Action::Run, {}, "./-", {}},
      {{"--", "-odd.zip"}, {}, Action::Run, "-odd.zip", {}, {}},
      {{"-"}, {}, Action::Run, "-", {}, {}},
      {{""}, {}, Action::Run, "", {}, {}},  // refused when it is resolved
      {{"--no-wait", "D:\\UP"}, {}, Action::Run, "D:\\UP", {}, {}, false},
      {{"--no-wait", "--wait"}, {}, Action::Run, {}, {}, {}, true},
      {{"--dry-run", "--log-skips"}, {}, Action::Run, {}, {}, {}, true, true, true},
      {{"--frob"}, {}, Action::Usage, {}, {}, "unknown option --frob"},
      {{"--frob=1"}, {}, Action::Usage, {}, {}, "unknown option --frob"},
      {{"--help=1"}, {}, Action::Usage, {}, {}, "unknown option --help"},
      {{"-x", "D:\\UP"}, {}, Action::Usage, {}, {}, "unknown option -x"},
      {{"--log"}, {}, Action::Usage, {}, {}, "--log needs a file name"},
      {{"--log="}, {}, Action::Usage, {}, {}, "--log needs a file name"},
      {{"--log", "-"}, {}, Action::Usage, {}, {}, "--log -: the log must be a file (./- for one named \"-\")"},
      {{}, "-", Action::Usage, {}, {}, "TULVEXA_LOG=-: the log must be a file (./- for one named \"-\")"},
      {{"A", "B"}, {}, Action::Usage, {}, {}, "one folder or archive at most, not also B"},
  };
  for (const Case& c : cases) {
    Arguments parsed = parse_arguments(c.words, c.log_variable);
    std::string what = c.words.empty() ? "(none)" : c.words.front();
    EXPECT_EQ(parsed.action, c.action) << what;
    // For a refused command line only the message counts. The other fields are not compared, so
    // the row with -x and D:\UP says nothing about its target.
    if (c.action == Action::Usage) {
      EXPECT_EQ(parsed.problem, *c.problem) << what;
      continue;
    }
    // Compared for Help and Version too: -h D:\X still has to report D:\X as its target.
    EXPECT_EQ(parsed.target, c.target) << what;
    EXPECT_EQ(parsed.log_path, c.log) << what;
    // With --no-wait followed by --wait the later word wins, so true is expected.
    EXPECT_EQ(parsed.wait, c.wait) << what;
    EXPECT_EQ(parsed.dry_run, c.dry_run) << what;
    EXPECT_EQ(parsed.log_skips, c.log_skips) << what;
  }
}

// The variable holds a list parted by semicolons, while the option names one file each time it is
// given. ";C:\A.TXT;;" splits into four parts, three of them empty, and yields one file. Files are
// expected in the order given.
TEST(ParseArguments, RestampFilesFromTheOptionOrElseTheVariable) {
  using Files = std::vector<std::string>;
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> variable;
    Files files;
    // Left out by the rows that parse; its presence is what marks a row as expecting Usage.
    std::optional<std::string> problem = {};
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"--restamp", "C:\\ADS\\OLD.TXT"}, {}, {"C:\\ADS\\OLD.TXT"}},
      {{"--restamp=/srv/ads/a b.txt", "--restamp", "OLD2.ANS", "D:\\UP"}, {},
       {"/srv/ads/a b.txt", "OLD2.ANS"}},
      {{}, "C:\\ADS\\OLD.TXT;C:\\ADS\\OLDER.ANS", {"C:\\ADS\\OLD.TXT", "C:\\ADS\\OLDER.ANS"}},
      {{}, ";C:\\A.TXT;;", {"C:\\A.TXT"}},  // empty parts are none
      {{}, "", {}},
      {{"--restamp", "NEW.TXT"}, "C:\\A.TXT", {"NEW.TXT"}},  // the option replaces the variable
      {{"--restamp"}, {}, {}, "--restamp needs a file name"},
      {{"--restamp="}, {}, {}, "--restamp needs a file name"},
  };
  for (const Case& c : cases) {
    // The log variable is passed as unset, since a value of - there would turn the result into
    // Usage by itself.
    Arguments parsed = parse_arguments(c.words, std::nullopt, c.variable);
    // Several rows have no words at all, so the variable is added to tell them apart in a failure
    // message.
    std::string what = (c.words.empty() ? "(none)" : c.words.front()) + " / " +
                       c.variable.value_or("(unset)");
    if (c.problem) {
      EXPECT_EQ(parsed.action, Action::Usage) << what;
      EXPECT_EQ(parsed.problem, *c.problem) << what;
      continue;
    }
    EXPECT_EQ(parsed.action, Action::Run) << what;
    EXPECT_EQ(parsed.restamp, c.files) << what;
  }
}

TEST(ParseArguments, VersionIsTheProjectsWithItsLicence) {
  std::string text = version_text();
  // Adding 1 keeps the line feed in the compared text. Without a line feed, npos + 1 wraps to 0
  // and the comparison fails on an empty string instead of throwing. TULVEXA_VERSION has to be a
  // string literal, as it is joined to its neighbours at compile time.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "tulvexa " TULVEXA_VERSION "\n");
  EXPECT_NE(text.find("MIT License"), std::string::npos) << text;
  EXPECT_NE(text.find("the tulvexa developers"), std::string::npos) << text;
}

// Drives C and D are two folders inside one scratch folder, and C/BBS is the working folder. The
// files cover a plain 8.3 name, long names that need a ~1 form, a hidden name, and a file that
// lies on neither drive.
class ResolveTargetTest : public testing::Test {
 protected:
  ResolveTargetTest()
      : dos_(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C" / "BBS") {
    scratch_.write("C/BBS/TULVEXA.CNF", "x");
    scratch_.write("D/UPLOAD/FILE.ZIP", "x");
    scratch_.write("D/UPLOAD/My upload.zip", "x");
    // It really exists, so its refusal can only come from the leading dot and not from a missing
    // file.
    scratch_.write("D/UPLOAD/.hidden.zip", "x");
    scratch_.write("D/Long folder name/A.ZIP", "x");
    scratch_.write("elsewhere/B.ZIP", "x");
  }
  // Relative host paths count from C/BBS: ../../D/UPLOAD climbs to the scratch folder and comes
  // down into drive D.
  std::variant<RunTarget, std::string> resolve(std::string_view argument) {
    return resolve_target(dos_, argument, scratch_ / "C" / "BBS");
  }

  // Must stay declared before dos_: members are built in declaration order, and the drive map is
  // parsed from this folder's paths. Destruction runs the other way, so the folder also outlives
  // dos_.
  ScratchFolder scratch_;
  host::DosFileSystem dos_;
};

TEST_F(ResolveTargetTest, FoldersAndArchivesBecomeTheirDosPaths) {
  std::string d = (scratch_ / "D").string();
  struct Case {
    std::string argument;
    // The folder part alone; when an archive is named it ends in a backslash, and the archive's
    // name is held apart.
    std::string reply;
    std::optional<std::string> archive;
  };
  const Case cases[] = {
      {"D:\\UPLOAD", "D:\\UPLOAD", {}},            // a DOS folder answers as typed
      {"d:\\upload\\", "d:\\upload\\", {}},
      {"D:\\", "D:\\", {}},
      {"D:", "D:", {}},
      {d + "/UPLOAD", "D:\\UPLOAD", {}},
      {d + "/UPLOAD/", "D:\\UPLOAD", {}},
      {d, "D:\\", {}},
      {"../../D/UPLOAD", "D:\\UPLOAD", {}},        // relative to the working folder
      {d + "/Long folder name", "D:\\LONG_F~1", {}},
      {"D:\\UPLOAD\\FILE.ZIP", "D:\\UPLOAD\\", "FILE.ZIP"},
      {"d:\\upload\\my upload.zip", "D:\\UPLOAD\\", "MY_UPL~1.ZIP"},
      {d + "/UPLOAD/My upload.zip", "D:\\UPLOAD\\", "MY_UPL~1.ZIP"},
      {d + "/Long folder name/A.ZIP", "D:\\LONG_F~1\\", "A.ZIP"},
      {d + "/UPLOAD/../UPLOAD/./FILE.ZIP", "D:\\UPLOAD\\", "FILE.ZIP"},
      {"TULVEXA.CNF", "C:\\BBS\\", "TULVEXA.CNF"},
  };
  for (const Case& c : cases) {
    std::variant<RunTarget, std::string> got = resolve(c.argument);
    // The refusal text is streamed only when the assertion fails, which is when the variant holds
    // a string; otherwise std::get would throw. A failure also leaves the test before the
    // unchecked reads below.
    ASSERT_TRUE(std::holds_alternative<RunTarget>(got)) << c.argument << ": " << std::get<std::string>(got);
    EXPECT_EQ(std::get<RunTarget>(got).reply, c.reply) << c.argument;
    EXPECT_EQ(std::get<RunTarget>(got).archive_name, c.archive) << c.argument;
  }
}

TEST_F(ResolveTargetTest, PathsThatNameNoDosFileAreRefused) {
  std::string root = scratch_.path().string();
  // Messages are compared whole, so this repeats the drive list just as the refusals print it.
  std::string drives = "C=" + root + "/C;D=" + root + "/D";
  // A missing name in an existing folder is reported with its host path, as for
  // D:\UPLOAD\NOPE.ZIP; when the folder itself is missing, as in D:\NOPE\X.ZIP, no host path
  // follows. The \t in the last row is a real tab character.
  const std::pair<std::string, std::string> cases[] = {
      {root + "/elsewhere/B.ZIP", root + "/elsewhere/B.ZIP is on no drive of DOS_DRIVES (" + drives + ")"},
      {root + "/D/UPLOAD/.hidden.zip",
       root + "/D/UPLOAD/.hidden.zip has no DOS name: .hidden.zip begins with \".\", which hides it"},
      {root + "/D/UPLOAD/NOSUCH.ZIP", "no such file or folder: " + root + "/D/UPLOAD/NOSUCH.ZIP"},
      {"D:\\UP,LOAD", "D:\\UP,LOAD is not one DOS path"},
      {"", "an empty argument names no folder or archive"},
      {"D:\\NOPE", "D:\\NOPE names no folder or archive (" + root + "/D/NOPE)"},
      {"D:\\UPLOAD\\NOPE.ZIP",
       "D:\\UPLOAD\\NOPE.ZIP names no folder or archive (" + root + "/D/UPLOAD/NOPE.ZIP)"},
      {"D:\\NOPE\\X.ZIP", "D:\\NOPE\\X.ZIP names no folder or archive"},
      {"E:\\X", "E:\\X: drive E: is not mapped by DOS_DRIVES (" + drives + ")"},
      {"D:/UPLOAD", "D:/UPLOAD is not a DOS path: its names are parted by \\, as in D:\\UPLOAD"},
      {"D:\\UPLOAD\\NUL", "D:\\UPLOAD\\NUL names a device, not a folder or an archive"},
      {"D:\\UP\tLOAD", "D:\\UP\tLOAD is not one DOS path"},
  };
  for (const auto& [argument, problem] : cases) {
    std::variant<RunTarget, std::string> got = resolve(argument);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << argument;
    EXPECT_EQ(std::get<std::string>(got), problem);
  }
}

// A restamp's former publicity file becomes the DOS path of its drive and 8.3 names, which a
// command line may hold; anything but a plain file on a drive is refused with its reason.
TEST_F(ResolveTargetTest, FormerPublicityFilesBecomeTheirDosPathsOrAreRefused) {
  std::string root = scratch_.path().string();
  scratch_.write("C/ADS/Old promo.txt", "old");
  scratch_.write("C/ADS/OLD.ANS", "old");
  // The link points at OLD.ANS, which is accepted under its own name below, so the refusal is due
  // to the link alone.
  std::filesystem::create_symlink(scratch_ / "C/ADS/OLD.ANS", scratch_ / "C/ADS/LINK.ANS");
  scratch_.write("C/ADS/TWIN.ANS", "old");
  // The second name lies outside both drives, yet TWIN.ANS must still be refused for having it.
  std::filesystem::create_hard_link(scratch_ / "C/ADS/TWIN.ANS", scratch_ / "elsewhere/TWIN.ANS");
  std::string drives = "C=" + root + "/C;D=" + root + "/D";
  // Case and long names are folded into the 8.3 form: "old promo.txt" and the host path of "Old
  // promo.txt" both give OLD_PR~1.TXT.
  const std::pair<std::string, std::string> found[] = {
      {"C:\\ADS\\OLD.ANS", "C:\\ADS\\OLD.ANS"},
      {"c:\\ads\\old promo.txt", "C:\\ADS\\OLD_PR~1.TXT"},
      {root + "/C/ADS/Old promo.txt", "C:\\ADS\\OLD_PR~1.TXT"},
      {"../ADS/OLD.ANS", "C:\\ADS\\OLD.ANS"},
  };
  for (const auto& [argument, dos_path] : found) {
    auto got = run::resolve_former_publicity(dos_, argument, scratch_ / "C" / "BBS");
    ASSERT_TRUE(std::holds_alternative<run::FormerPublicity>(got))
        << argument << ": " << std::get<std::string>(got);
    EXPECT_EQ(std::get<run::FormerPublicity>(got).dos_path, dos_path) << argument;
  }
  // The argument is quoted back as it was typed, DOS path or host path, after the option's name.
  const std::pair<std::string, std::string> refused[] = {
      {"C:\\ADS\\NOPE.TXT", "--restamp C:\\ADS\\NOPE.TXT names no folder or archive (" + root +
                                   "/C/ADS/NOPE.TXT)"},
      {"C:\\ADS", "--restamp C:\\ADS names a folder, not a publicity file"},
      {root + "/C/ADS/LINK.ANS", "--restamp " + root + "/C/ADS/LINK.ANS is a symbolic link: name the file itself"},
      {"C:\\ADS\\TWIN.ANS", "--restamp C:\\ADS\\TWIN.ANS has other names (hard links)"},
      {root + "/elsewhere/B.ZIP", "--restamp " + root + "/elsewhere/B.ZIP is on no drive of DOS_DRIVES (" +
                                      drives + "), or a name on its way begins with \".\""},
      {"nope.txt", "--restamp: no such file: nope.txt"},
  };
  for (const auto& [argument, problem] : refused) {
    auto got = run::resolve_former_publicity(dos_, argument, scratch_ / "C" / "BBS");
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << argument;
    EXPECT_EQ(std::get<std::string>(got), problem);
  }
}

// The flag changes the wording of a refusal, not the mapping. dos_ still maps C and D here, so
// D:\UPLOAD resolves with the flag false, while E:\UPLOAD gets the added explanation.
TEST_F(ResolveTargetTest, WithoutDosDrivesTheRefusalSaysWhatIsMapped) {
  std::variant<RunTarget, std::string> got =
      resolve_target(dos_, "E:\\UPLOAD", scratch_ / "C" / "BBS", /*drives_variable_set=*/false);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_TRUE(std::get<std::string>(got).ends_with(
      "; DOS_DRIVES is not set, which maps drive C: alone, to /"))
      << std::get<std::string>(got);
  EXPECT_TRUE(std::holds_alternative<RunTarget>(
      resolve_target(dos_, "D:\\UPLOAD", scratch_ / "C" / "BBS", false)));
}

// A folder counts as true because it names no archive. A name needs both a stem and the extension:
// "ZIP" has no dot, and ".ZIP" has nothing before it.
TEST(HasZipName, OnlyAnArchiveOfAnotherNameIsLeftAlone) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},  // a folder
      {"FILE.ZIP", true},      {"MY_UPL~1.ZIP", true}, {"GAME.ARJ", false},
      {"ZIP", false},          {"README", false},      {".ZIP", false},
  };
  for (const auto& [name, zip] : cases) {
    // The folder is the same in every row, so only the archive name can change the answer.
    EXPECT_EQ(run::has_zip_name(RunTarget{"D:\\UPLOAD\\", name}), zip) << name.value_or("(folder)");
  }
}

TEST(ReplyKeyboard, TypesTheReplyAndEnterThenHandsOnTheRealKeys) {
  auto real = std::make_unique<FakeKeyboard>(true);
  // These keys wait in the real keyboard from the start, so any that slipped in ahead of the reply
  // would show up in typed.
  real->type("\nQ");
  // Ownership of the real keyboard moves in here, and real is null afterwards.
  ReplyKeyboard keyboard(std::move(real), "D:\\UP");
  std::string typed;
  // Six keys are the five characters of D:\UP plus the Enter that the keyboard adds itself.
  for (int i = 0; i < 6; ++i) typed += static_cast<char>(keyboard.wait()->ch);
  EXPECT_EQ(typed, "D:\\UP\r");
  // The real input's LF is no part of the reply's line end.
  EXPECT_FALSE(keyboard.take_if_waiting(host::Key{'\n', 0}));
  // The refused take left the line feed in place, so it is the next key handed out.
  EXPECT_EQ(keyboard.poll()->ch, '\n');
  EXPECT_EQ(keyboard.wait()->ch, 'Q');
  // Once both inputs are used up, wait() returns no key instead of blocking.
  EXPECT_FALSE(keyboard.wait());
  // The answer comes from the wrapped keyboard, which was made with true.
  EXPECT_TRUE(keyboard.redirected());
}

}  // namespace
