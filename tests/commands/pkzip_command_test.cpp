// pkzip as the command lines of a run start it: words, DOS names, standard input, messages and
// exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkzip/command_line.h"
#include "pkzip/comment_input.h"
#include "pkzip/pkzip.h"
#include "pkzip/updating/undo_journal.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace std::string_literals;
using namespace pkzip::testing;
using Words = std::vector<std::string>;

// One row of the parser table. The members with defaults let short rows leave them out. In a row
// with ok false the remaining fields are only filler, since the loop leaves the row before
// comparing them.
struct LineCase {
  Words words;
  bool ok;
  bool keep_date = false;
  bool set_comment = false;
  std::string archive;
  Words files;
  Words old_publicity = {};
};

// The first word that is no option becomes the archive and the later ones the files, in the order
// typed, wherever the options stand. In X.ZIP A.TXT -K B.TXT, files is therefore A.TXT, B.TXT.
TEST(PkzipCommandLine, Words) {
  const LineCase cases[] = {
      // The two command lines of a run.
      {{"-k", "D:\\UPLOAD\\FILE.ZIP", "Q7ZK03LB.TXT"},
       true,
       true,
       false,
       "D:\\UPLOAD\\FILE.ZIP",
       {"Q7ZK03LB.TXT"}},
      {{"-k", "D:\\UPLOAD\\FILE.ZIP", "-z"}, true, true, true, "D:\\UPLOAD\\FILE.ZIP", {}},
      // Options anywhere, either case.
      {{"-z", "X.ZIP"}, true, false, true, "X.ZIP", {}},
      {{"X.ZIP", "A.TXT", "-K", "B.TXT"}, true, true, false, "X.ZIP", {"A.TXT", "B.TXT"}},
      {{"X.ZIP", "A.TXT", "-z"}, true, false, true, "X.ZIP", {"A.TXT"}},
      // Nothing to do, nothing named, or an option pkzip lacks.
      {{"X.ZIP"}, false, false, false, "", {}},
      {{"-k"}, false, false, false, "", {}},
      {{}, false, false, false, "", {}},
      {{"-x", "X.ZIP", "A.TXT"}, false, false, false, "", {}},
      {{"X.ZIP", "-kz"}, false, false, false, "", {}},
      // -d and -t go alone.
      {{"-d", "X.ZIP"}, false, false, false, "", {}},
      {{"-d", "X.ZIP", "A.TXT", "-z"}, false, false, false, "", {}},
      {{"-t", "X.ZIP", "A.TXT"}, false, false, false, "", {}},
      {{"-t", "-k", "X.ZIP"}, false, false, false, "", {}},
      {{"-t", "-d", "X.ZIP"}, false, false, false, "", {}},
      // A restamp's add: each -o takes the word after it, a former publicity file.
      {{"-k", "D:\\UP\\F.ZIP", "Q7ZK03LB.TXT", "-o", "C:\\ADS\\OLD.TXT", "-O", "C:\\ADS\\-K"},
       true,
       true,
       false,
       "D:\\UP\\F.ZIP",
       {"Q7ZK03LB.TXT"},
       {"C:\\ADS\\OLD.TXT", "C:\\ADS\\-K"}},
      // -o goes with an add only, and needs its file.
      {{"X.ZIP", "A.TXT", "-o"}, false, false, false, "", {}},
      {{"X.ZIP", "-z", "-o", "OLD.TXT"}, false, false, false, "", {}},
      {{"-d", "X.ZIP", "A.TXT", "-o", "OLD.TXT"}, false, false, false, "", {}},
      {{"-t", "X.ZIP", "-o", "OLD.TXT"}, false, false, false, "", {}},
  };
  for (const LineCase& c : cases) {
    auto line = parse_command_line(c.words);
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    // An ASSERT and not an EXPECT, because the code below reads either the failure or the parsed
    // line and so needs ok() to be what the row says.
    ASSERT_EQ(line.ok(), c.ok) << shown;
    if (!c.ok) {
      // A rejected line must be a Usage failure: the exit status 1 and the usage text in
      // FailuresSayWhyAndExitNonZero are for command lines that make no sense.
      EXPECT_EQ(line.failure().kind, FailureKind::Usage);
      continue;
    }
    EXPECT_EQ(line->keep_date, c.keep_date) << shown;
    EXPECT_EQ(line->set_comment, c.set_comment) << shown;
    EXPECT_EQ(line->archive, c.archive) << shown;
    EXPECT_EQ(line->files, c.files) << shown;
    EXPECT_EQ(line->old_publicity, c.old_publicity) << shown;
  }
}

// 65,535 is the most that the 16-bit comment length of a ZIP end record can state. The cut flag
// tells a comment that just fits from one that lost bytes: 65,535 bytes give false, 70,000 give
// true.
TEST(PkzipComment, ReadsUpToCtrlZAndAtMost65535Bytes) {
  struct Case {
    const char* what;
    // A std::string, so that the row with a NUL can use an s literal; built from a plain literal
    // it would end at the NUL and hold one byte, not three. In the last row the Ctrl-Z follows
    // 65,536 bytes, so one byte of real text is already lost and cut must be true.
    std::string input;
    std::string comment;
    bool cut;
  };
  const Case cases[] = {
      {"CR LF and ANSI codes stay", "\x1b[1m\xc9\xcd\xbb\r\nline\r\n",
       "\x1b[1m\xc9\xcd\xbb\r\nline\r\n", false},
      {"Ctrl-Z ends it",
       "text\r\n\x1a"
       "after",
       "text\r\n", false},
      {"Ctrl-Z first: empty",
       "\x1a"
       "after",
       "", false},
      {"no input", "", "", false},
      {"NUL bytes are data", "a\0b"s, "a\0b"s, false},
      {"65,535 bytes", std::string(65535, 'x'), std::string(65535, 'x'), false},
      {"more is cut", std::string(70000, 'x'), std::string(65535, 'x'), true},
      {"a late Ctrl-Z past the limit", std::string(65536, 'x') + "\x1a", std::string(65535, 'x'),
       true},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    put(scratch / "in", c.input);
    // read_comment takes a descriptor, as pkzip gets its standard input, so each input goes
    // through a real file.
    host::UniqueFd fd(::open((scratch / "in").c_str(), O_RDONLY | O_CLOEXEC));
    auto comment = read_comment(fd.get());
    ASSERT_TRUE(comment.ok()) << c.what;
    EXPECT_EQ(comment->text, c.comment) << c.what;
    EXPECT_EQ(comment->cut, c.cut) << c.what;
  }
}

// Runs whole command lines in-process against drives C: and D:, which are folders C and D of a
// scratch folder. E: is left out, so a test can name a drive that does not exist.
class PkzipRun : public ::testing::Test {
 protected:
  // The second argument makes folder C the place where names without a drive are looked up: a test
  // puts C/P.TXT and then types just P.TXT.
  PkzipRun() : dos_(host::DriveMap::parse(scratch_.drives("CD")), scratch_ / "C") {}

  // Returns the exit status and leaves the messages in out_ and err_. Both are cleared first, so a
  // check sees the last run only, while the archives on disk carry over from one call to the next.
  int run_pkzip(const Words& words, const std::string& input = "") {
    // Without an input the file is empty, so a command that reads a comment meets the end of input
    // at once and does not wait on a terminal.
    put(scratch_ / "stdin", input);
    host::UniqueFd fd(::open((scratch_ / "stdin").c_str(), O_RDONLY | O_CLOEXEC));
    out_.clear();
    err_.clear();
    return run(dos_, words, fd.get(), writer_, out_, err_);
  }

  // Makes D:\FILE.ZIP with the single member old.txt, using an outside tool so that the tests
  // start from an archive pkzip did not write. An empty path means the tool is not installed, and
  // the caller must then skip.
  fs::path make_archive() {
    if (!have_tool("zip")) return {};
    put(scratch_ / "old.txt", "old");
    EXPECT_TRUE(shell(scratch_.path(), "zip -q -X D/FILE.ZIP old.txt"));
    return scratch_ / "D/FILE.ZIP";
  }

  // Must stay declared before dos_: members are initialised in the order of declaration, and the
  // constructor builds dos_ from this folder.
  ScratchFolder scratch_;
  host::DosFileSystem dos_;
  PosixFileWriter writer_;
  std::string out_;
  std::string err_;
};

TEST_F(PkzipRun, TheTwoCommandLinesOfARun) {
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  put(scratch_ / "C/Q7ZK03LB.TXT", "publicity");
  EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "Q7ZK03LB.TXT"}), 0) << out_;
  EXPECT_EQ(out_, "pkzip: D:\\FILE.ZIP: added Q7ZK03LB.TXT (9 bytes, deflated 0%)\r\n");
  EXPECT_EQ(err_, "");
  // The Ctrl-Z ends the comment and is not part of it: seven letters, CR and LF make the 9 bytes
  // reported below.
  EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "-z"}, "comment\r\n\x1a"), 0) << out_;
  EXPECT_EQ(out_, "pkzip: D:\\FILE.ZIP: comment set (9 bytes)\r\n");
  EXPECT_EQ(err_, "");
  LibzipView view = libzip_view(archive);
  EXPECT_EQ(view.data["Q7ZK03LB.TXT"], "publicity");
  EXPECT_EQ(view.comment, "comment\r\n");
}

// The run keeps what pkzip says on standard output as the command's messages, for its log.
TEST_F(PkzipRun, DroppedTransferPaddingIsToldOnStandardOutput) {
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  std::string plain = slurp(archive);
  // Fills the file up to a multiple of 128 bytes with Ctrl-Z, as block transfer protocols do. A
  // 150-byte archive would get 128 - 22 = 106 bytes. A size that is already a multiple gets a full
  // 128, so there is padding to drop in any case.
  put(archive, plain + std::string(128 - plain.size() % 128, '\x1a'));
  size_t padding = 128 - plain.size() % 128;
  put(scratch_ / "C/Q7ZK03LB.TXT", "publicity");
  EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "Q7ZK03LB.TXT"}), 0) << err_;
  EXPECT_EQ(out_, "pkzip: D:\\FILE.ZIP: added Q7ZK03LB.TXT (9 bytes, deflated 0%)\r\n"
                  "pkzip: D:\\FILE.ZIP: transfer padding of " +
                      std::to_string(padding) + " bytes dropped\r\n");
  EXPECT_EQ(err_, "");
  // Nothing is said when there is none.
  EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "-z"}, "comment\r\n"), 0) << err_;
  EXPECT_EQ(out_, "pkzip: D:\\FILE.ZIP: comment set (9 bytes)\r\n");
  // The comment is the last field of a ZIP file, so ending in it shows that no padding has come
  // back behind it.
  EXPECT_TRUE(slurp(archive).ends_with("comment\r\n"));
}

TEST_F(PkzipRun, TakingBackTheMemberJustAddedAndSettling) {
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  std::string before = slurp(archive);
  put(scratch_ / "C/Q7ZK03LB.TXT", "publicity");
  ASSERT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "Q7ZK03LB.TXT"}), 0) << err_;
  // Typed in lower case on purpose: the match ignores case, and the message shows the name as the
  // archive holds it.
  EXPECT_EQ(run_pkzip({"-d", "-k", "D:\\FILE.ZIP", "q7zk03lb.txt"}), 0) << err_;
  EXPECT_EQ(out_, "pkzip: D:\\FILE.ZIP: deleted Q7ZK03LB.TXT\r\n");
  EXPECT_EQ(err_, "");
  // Taking back the last member must restore the file byte for byte, not merely give an equivalent
  // archive.
  EXPECT_EQ(slurp(archive), before);

  // The same deletion again finds no such member. That is status 3 and leaves the bytes alone.
  EXPECT_EQ(run_pkzip({"-d", "-k", "D:\\FILE.ZIP", "Q7ZK03LB.TXT"}), 3);
  EXPECT_EQ(err_,
            "pkzip: D:\\FILE.ZIP: no member is named Q7ZK03LB.TXT; the file is unchanged\r\n");
  EXPECT_EQ(out_, "");
  // Unlike an add, which makes a missing archive, -d and -t must fail and leave no new file
  // behind.
  EXPECT_EQ(run_pkzip({"-d", "D:\\NONE.ZIP", "Q7ZK03LB.TXT"}), 3);
  EXPECT_EQ(err_, "pkzip: D:\\NONE.ZIP: file not found\r\n");
  EXPECT_FALSE(fs::exists(scratch_ / "D/NONE.ZIP"));
  EXPECT_EQ(slurp(archive), before);

  EXPECT_EQ(run_pkzip({"-t", "D:\\FILE.ZIP"}), 0) << err_;
  EXPECT_EQ(out_, "pkzip: D:\\FILE.ZIP: the archive is sound\r\n");
  EXPECT_EQ(err_, "");
  // Has the signature of an end record but no sense after it. The comment length at offsets 20 and
  // 21 falls on the letters "d" and ",", which read as 0x2C64 = 11,364 bytes, while only 10 bytes
  // follow the 22-byte record.
  put(scratch_ / "D/BAD.ZIP", "PK\x05\x06 is no end record, only text");
  EXPECT_EQ(run_pkzip({"-t", "D:\\BAD.ZIP"}), 2);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_,
            "pkzip: D:\\BAD.ZIP: refused: the archive comment does not end where the file ends; "
            "the file is unchanged\r\n");
  EXPECT_EQ(run_pkzip({"-t", "D:\\NONE.ZIP"}), 3);
  EXPECT_EQ(err_, "pkzip: D:\\NONE.ZIP: file not found\r\n");
  EXPECT_FALSE(fs::exists(scratch_ / "D/NONE.ZIP"));
  EXPECT_EQ(slurp(archive), before);
}

TEST_F(PkzipRun, LinksAreRefusedWithTheirReason) {
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  std::string before = slurp(archive);
  // The file to add exists, so a refusal can only come from the archive's name.
  put(scratch_ / "C/P.TXT", "p");
  fs::create_symlink(archive, scratch_ / "D/LINK.ZIP");
  // The target does not exist. Opening such a link to create a file would make GONE.ZIP, which the
  // check at the end rules out.
  fs::create_symlink(scratch_ / "D/GONE.ZIP", scratch_ / "D/DANGLING.ZIP");
  fs::create_directory_symlink(scratch_ / "C", scratch_ / "D/FOLDER.ZIP");
  // From here on the archive itself has two names, since hard links are equal; TWIN.ZIP is merely
  // the one the commands use.
  fs::create_hard_link(archive, scratch_ / "D/TWIN.ZIP");
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\LINK.ZIP",
       "pkzip: D:\\LINK.ZIP: refused: it is a symbolic link; the file is unchanged\r\n"},
      {"D:\\DANGLING.ZIP",
       "pkzip: D:\\DANGLING.ZIP: refused: it is a symbolic link; the file is unchanged\r\n"},
      {"D:\\FOLDER.ZIP",
       "pkzip: D:\\FOLDER.ZIP: refused: it is a symbolic link; the file is unchanged\r\n"},
      {"D:\\TWIN.ZIP",
       "pkzip: D:\\TWIN.ZIP: refused: it has other names (hard links); the file is unchanged\r\n"},
  };
  for (const auto& [name, says] : cases) {
    // Add, comment, delete and test must all refuse, each with the same words and status 2, even
    // though -t changes nothing.
    for (const Words& words : {Words{"-k", name, "P.TXT"}, Words{"-k", name, "-z"},
                               Words{"-d", "-k", name, "OLD.TXT"}, Words{"-t", name}}) {
      EXPECT_EQ(run_pkzip(words, "comment"), 2) << name;
      EXPECT_EQ(err_, says);
      EXPECT_EQ(out_, "");
    }
  }
  EXPECT_EQ(slurp(archive), before);
  EXPECT_FALSE(fs::exists(scratch_ / "D/GONE.ZIP"));
  EXPECT_FALSE(fs::exists(scratch_ / "C/OLD.TXT"));
}

TEST_F(PkzipRun, AnArchiveStillBeingWrittenIsRefusedWithStatus6) {
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  std::string before = slurp(archive);
  put(scratch_ / "C/P.TXT", "p");
  {
    // A descriptor open for writing stands in for an upload in progress. The block closes it at
    // its end, and the same command then succeeds, so the open writer was the one cause of status
    // 6.
    host::UniqueFd writing(::open(archive.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writing.valid());
    EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "P.TXT"}), 6);
    EXPECT_EQ(err_,
              "pkzip: D:\\FILE.ZIP: refused: it is still being written; the file is unchanged\r\n");
    EXPECT_EQ(out_, "");
    EXPECT_EQ(slurp(archive), before);
  }
  EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "P.TXT"}), 0) << err_;
}

// Stops the process half-way through its first write into the file of inode `inode`.
class TearTheArchive final : public PassThroughWriter {
 public:
  // The inode picks out the archive because write_at gets a descriptor and no name. Writes to
  // other files, such as the undo journal, pass through whole.
  explicit TearTheArchive(ino_t inode) : inode_(inode) {}
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == inode_) {
      PassThroughWriter::write_at(fd, bytes.substr(0, bytes.size() / 2), offset);
      // _exit runs no destructors, so the dying process cannot tidy up or roll back, much as in a
      // crash. Status 9 tells the parent that the tear really took place.
      _exit(9);
    }
    return PassThroughWriter::write_at(fd, bytes, offset);
  }

 private:
  ino_t inode_;
};

TEST_F(PkzipRun, ARollbackIsToldOnStandardOutputEvenWhenTheRestFails) {
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  std::string before = slurp(archive);
  put(scratch_ / "C/P.TXT", "publicity");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The tear ends its process, so it happens in a child; the parent lives on to look at what was
  // left on disk.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TearTheArchive writer(st.st_ino);
    std::string out, err;
    // No standard input is needed, hence -1: an add without -z reads no comment.
    run(dos_, {"-k", "D:\\FILE.ZIP", "P.TXT"}, -1, writer, out, err);
    // Reached only if the archive was never written to. Status 0 then fails the parent's check for
    // 9, and the child does not go on to run the remaining tests.
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  // These two checks prove the starting point: a journal is left and the archive is damaged.
  // Without them the rollback below could pass with nothing to undo.
  ASSERT_TRUE(fs::exists(journal_path(archive)));
  ASSERT_NE(slurp(archive), before);

  // Asks for a member that does not exist, so the command fails after the rollback. The rollback
  // must still be told and kept: its message goes to standard output, the failure to standard
  // error.
  EXPECT_EQ(run_pkzip({"-d", "-k", "D:\\FILE.ZIP", "NONE.TXT"}), 3);
  EXPECT_EQ(out_, "pkzip: D:\\FILE.ZIP: an interrupted update was rolled back\r\n");
  EXPECT_EQ(err_, "pkzip: D:\\FILE.ZIP: no member is named NONE.TXT; the file is unchanged\r\n");
  EXPECT_EQ(slurp(archive), before);
  EXPECT_FALSE(fs::exists(journal_path(archive)));
}

TEST_F(PkzipRun, AMemberIsNamedByItsFilesDosName) {
  // A host name that is no 8.3 name has an alias, and that is the member's name.
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  put(scratch_ / "C/publicity notice.txt", "p");
  // Asks the same DOS file system that pkzip uses for the alias, so the test does not depend on
  // how an alias is formed.
  auto entry = dos_.locate("C:\\publicity notice.txt");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(run_pkzip({"D:\\FILE.ZIP", "publicity notice.txt"}), 0) << out_;
  LibzipView view = libzip_view(archive);
  EXPECT_EQ(view.data.count(entry->dos_name), 1u) << entry->dos_name;
  // old.txt and the new member: the file was not added a second time under its long host name.
  EXPECT_EQ(view.data.size(), 2u);
}

TEST_F(PkzipRun, FailuresSayWhyAndExitNonZero) {
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  put(scratch_ / "C/P.TXT", "p");
  put(scratch_ / "D/BAD.ZIP", "This is not an archive, only text.\r\n");
  // A copy of a good archive, so its mode is the only reason to turn it down.
  put(scratch_ / "D/RO.ZIP", slurp(archive));
  ::chmod((scratch_ / "D/RO.ZIP").c_str(), 0444);
  struct Case {
    Words words;
    int status;
    std::string says;
  };
  // Each failure is one line on standard error (a usage text follows a wrong command line);
  // nothing goes to standard output.
  const Case cases[] = {
      {{"D:\\FILE.ZIP"}, 1, "pkzip: nothing to do: name files to add, or -z\r\n"},
      {{"-q", "D:\\FILE.ZIP", "P.TXT"}, 1, "pkzip: unknown option -q\r\n"},
      {{"D:\\FILE.ZIP", "MISSING.TXT"}, 3, "pkzip: MISSING.TXT: file not found\r\n"},
      {{"E:\\FILE.ZIP", "P.TXT"}, 3, "pkzip: E:\\FILE.ZIP: no such drive\r\n"},
      {{"D:\\NOWHERE\\FILE.ZIP", "P.TXT"}, 3, "pkzip: D:\\NOWHERE\\FILE.ZIP: no such folder\r\n"},
      {{"D:\\RO.ZIP", "P.TXT"}, 3, "pkzip: D:\\RO.ZIP: the archive is read-only\r\n"},
      {{"D:\\BAD.ZIP", "P.TXT"},
       2,
       "pkzip: D:\\BAD.ZIP: refused: there is no end of central directory record; the file is "
       "unchanged\r\n"},
      {{"D:\\", "P.TXT"}, 2, "pkzip: D:\\: refused: it is a folder; the file is unchanged\r\n"},
      {{"D:\\FILE.ZIP", "D:\\"}, 3, "pkzip: D:\\: a folder, not a file\r\n"},
  };
  std::string before = slurp(archive);
  for (const Case& c : cases) {
    EXPECT_EQ(run_pkzip(c.words), c.status) << err_;
    EXPECT_EQ(err_, c.status == 1 ? c.says + kUsage : c.says);
    EXPECT_EQ(out_, "");
  }
  EXPECT_EQ(slurp(archive), before);
  EXPECT_EQ(slurp(scratch_ / "D/BAD.ZIP"), "This is not an archive, only text.\r\n");
}

// Typed as d:\new.zip, the file must appear on the host as NEW.ZIP, the upper-case DOS form; the
// view below opens it by that exact name.
TEST_F(PkzipRun, AMissingArchiveIsMadeUnderItsDosName) {
  put(scratch_ / "C/P.TXT", "p");
  EXPECT_EQ(run_pkzip({"-k", "d:\\new.zip", "P.TXT"}), 0) << out_;
  EXPECT_NE(out_.find("created"), std::string::npos) << out_;
  LibzipView view = libzip_view(scratch_ / "D/NEW.ZIP");
  ASSERT_FALSE(view.error) << *view.error;
  EXPECT_EQ(view.data["P.TXT"], "p");
}

TEST_F(PkzipRun, AMemberThatIsNoPlainFileIsNotRead) {
  // Another program may put anything under the name of the file to add, in an upload folder:
  // a link to a file of the board would publish that file, and a FIFO would hold pkzip (and
  // the run) for ever.
  fs::path archive = make_archive();
  if (archive.empty()) GTEST_SKIP() << "Info-ZIP zip is not installed";
  put(scratch_ / "secret.txt", "the board's password");
  put(scratch_ / "C/P.TXT", "p");
  fs::create_symlink(scratch_ / "secret.txt", scratch_ / "C/LINK.TXT");
  fs::create_symlink(scratch_ / "C/GONE.TXT", scratch_ / "C/DANGLING.TXT");
  fs::create_hard_link(scratch_ / "secret.txt", scratch_ / "C/TWIN.TXT");
  // Nobody opens the other end, so an ordinary blocking open for reading would wait here and the
  // test would hang instead of failing.
  ASSERT_EQ(::mkfifo((scratch_ / "C/FIFO.TXT").c_str(), 0644), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"LINK.TXT", "pkzip: LINK.TXT: cannot read LINK.TXT: it is a symbolic link\r\n"},
      {"DANGLING.TXT",
       "pkzip: DANGLING.TXT: cannot read DANGLING.TXT: it is a symbolic link\r\n"},
      {"TWIN.TXT", "pkzip: TWIN.TXT: cannot read TWIN.TXT: it has other names (hard links)\r\n"},
      {"FIFO.TXT", "pkzip: FIFO.TXT: cannot read FIFO.TXT: not a file\r\n"},
  };
  std::string before = slurp(archive);
  for (const auto& [name, says] : cases) {
    // P.TXT is good and comes first, yet it must not be added either: one bad file fails the whole
    // command and leaves the archive as it was.
    EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "P.TXT", name}), 3) << name;
    EXPECT_EQ(err_, says);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(slurp(archive), before) << name;
  }
  // P.TXT alone goes in, so the failures above were due to the second name.
  EXPECT_EQ(run_pkzip({"-k", "D:\\FILE.ZIP", "P.TXT"}), 0) << err_;
}

}  // namespace
}  // namespace pkzip
