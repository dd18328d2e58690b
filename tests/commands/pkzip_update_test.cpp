// The in-place update: adding and replacing members, the comment, the date, and new archives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "pkzip/format/zip_format.h"
#include "pkzip/reading/end_records.h"
#include "pkzip/updating/in_place_update.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace std::string_literals;
using namespace pkzip::testing;

// Checks update_archive on small archives that zip_of makes, through the fixture's add, remove and
// set_comment or with an Update filled in by hand. Results are judged from several sides:
// raw_members for bytes that must not change, libzip and command-line tools for whether others can
// read the archive, and the file's date, inode and journal for side effects. zip_of sets an old
// date last, so a later write that does not restore it shows. Failures are staged by writers put
// in place of PosixFileWriter and by forked processes that hold the file open or act as another
// user.
constexpr time_t kOldDate = 946684800;  // 2000-01-01
// 32 bytes that are not valid UTF-8 and hold escape codes and CR LF, so a comment that was
// converted on its way into the archive would no longer compare equal.
const std::string kArt =
    "\x1b[1;33m\xc9\xcd\xcd\xbb\r\n\xba \x82t\x82 \xba\r\n\xc8\xcd\xcd\xbc\x1b[0m\r\n";

// Counts the bytes that go to the disk.
class CountingWriter final : public PassThroughWriter {
 public:
  // Counts what is asked for, before the write and whatever its result. The descriptor does not
  // matter, so bytes for the journal and for the archive go into one sum.
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    written += bytes.size();
    return PassThroughWriter::write_at(fd, bytes, offset);
  }
  uint64_t written = 0;
};

class Updating : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests of this fixture can use zip_of
  // without asking for zip themselves.
  void SetUp() override {
    if (!have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  }

  // An archive of Info-ZIP zip holding the given members, in that order.
  fs::path zip_of(const std::vector<std::pair<std::string, std::string>>& members,
                  const std::string& name = "FILE.ZIP") {
    // The sources get a folder named after the archive, so a test can make several archives
    // without mixing their files. The archive itself lands one level up, in the scratch folder.
    // Its name must be new there, since zip would add to an existing file.
    fs::path folder = scratch_ / ("src-" + name);
    fs::create_directories(folder);
    std::string list;
    for (const auto& [member, bytes] : members) {
      put(folder / member, bytes);
      // Quoted for the shell: a member name may hold spaces but no single quote.
      list += " '" + member + "'";
    }
    EXPECT_TRUE(shell(folder, "zip -q -X ../" + name + list));
    // Comes after zip has run, since writing the archive sets the current date.
    set_mtime(scratch_ / name, kOldDate);
    return scratch_ / name;
  }

  // Gives the outcome back unjudged, so the same helper serves tests that expect a refusal. The
  // date is kept unless the caller says otherwise.
  Expected<UpdateReport> add(const fs::path& archive,
                             const std::vector<std::pair<std::string, std::string>>& members,
                             bool keep_date = true) {
    Update update;
    update.keep_date = keep_date;
    for (const auto& [name, bytes] : members)
      update.members.push_back(member_of(scratch_.path(), name, bytes));
    return update_archive(writer_, archive, update);
  }

  Expected<UpdateReport> remove(const fs::path& archive, const std::vector<std::string>& names,
                                bool keep_date = true) {
    Update update;
    update.keep_date = keep_date;
    update.deletions = names;
    return update_archive(writer_, archive, update);
  }

  Expected<UpdateReport> set_comment(const fs::path& archive, const std::string& comment,
                                     bool keep_date = true) {
    Update update;
    update.keep_date = keep_date;
    // An empty string is a comment too: it takes the old one away. An Update whose comment is not
    // set leaves the archive's comment as it is, which is what add and remove rely on.
    update.comment = comment;
    return update_archive(writer_, archive, update);
  }

  ScratchFolder scratch_;
  PosixFileWriter writer_;
};

TEST_F(Updating, AddsAMemberAndKeepsTheOthersByteForByte) {
  fs::path archive = zip_of({{"one.txt", std::string(2000, '1')}, {"two.txt", "two"}});
  auto before = raw_members(archive);
  struct stat st_before {};
  ::stat(archive.c_str(), &st_before);

  auto report = add(archive, {{"Q7ZK03LB.TXT", "publicity\r\n"}});
  ASSERT_TRUE(report.ok()) << report.failure().message;
  EXPECT_FALSE(report->created);
  // One flag for each member given, in the order given: false for a new name, true where a member
  // of that name had to go.
  EXPECT_EQ(report->replaced, std::vector<bool>{false});

  auto after = raw_members(archive);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 3u);
  // Goes through the old members only; the new one has nothing to be compared with and is checked
  // through libzip.
  for (const auto& [name, raw] : *before) {
    EXPECT_EQ(after->at(name).central, raw.central) << name;
    EXPECT_EQ(after->at(name).local, raw.local) << name;
  }
  LibzipView view = libzip_view(archive);
  ASSERT_FALSE(view.error) << *view.error;
  // operator[] makes an empty entry for a name that is missing, so a lost member shows up here as
  // a mismatch and not as a crash.
  EXPECT_EQ(view.data["Q7ZK03LB.TXT"], "publicity\r\n");
  EXPECT_TRUE(shell(scratch_.path(), "unzip -tq FILE.ZIP"));

  // In place: the same file, with its mode and date.
  struct stat st_after {};
  ::stat(archive.c_str(), &st_after);
  // The same inode means that the file was written in place; a new file renamed over the old one
  // would have another.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_mode, st_before.st_mode);
  EXPECT_EQ(st_after.st_uid, st_before.st_uid);
  EXPECT_EQ(st_after.st_mtim.tv_sec, kOldDate);
  EXPECT_FALSE(fs::exists(journal_path(archive)));
}

TEST_F(Updating, WithoutKeepTheDateMovesOn) {
  fs::path archive = zip_of({{"one.txt", "1"}});
  ASSERT_TRUE(add(archive, {{"Q7ZK03LB.TXT", "x"}}, false).ok());
  EXPECT_NE(mtime_of(archive).tv_sec, kOldDate);
  // Put back so that the second update is judged by itself; the first one has already moved the
  // date.
  set_mtime(archive, kOldDate);
  ASSERT_TRUE(set_comment(archive, "c", false).ok());
  EXPECT_NE(mtime_of(archive).tv_sec, kOldDate);
}

TEST_F(Updating, ReplacesAMemberOfTheSameNameWhereverItIs) {
  // A replaced member's place is taken by the members after it, moved down whole.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"FIRST.TXT", std::string(3000, 'f')}, {"MIDDLE.TXT", "middle"}, {"LAST.TXT", "last"}};
  // One archive for each position, because the work differs: with FIRST.TXT replaced two members
  // have to move down, with LAST.TXT none.
  for (const auto& [replaced, unused] : members) {
    SCOPED_TRACE(replaced);
    fs::path archive = zip_of(members, "R" + replaced + ".ZIP");
    auto before = raw_members(archive);
    auto report = add(archive, {{replaced, "new content"}});
    ASSERT_TRUE(report.ok()) << report.failure().message;
    EXPECT_EQ(report->replaced, std::vector<bool>{true});
    auto after = raw_members(archive);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 3u);
    for (const auto& [name, raw] : *before) {
      if (name == replaced) continue;
      EXPECT_EQ(after->at(name).central, raw.central) << name;
      EXPECT_EQ(after->at(name).local, raw.local) << name;
    }
    LibzipView view = libzip_view(archive);
    ASSERT_FALSE(view.error) << *view.error;
    EXPECT_EQ(view.data[replaced], "new content");
    EXPECT_TRUE(shell(scratch_.path(), "unzip -tq R" + replaced + ".ZIP"));
  }
}

TEST_F(Updating, DeletesMembersAndTheOthersMoveDownWhole) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"FIRST.TXT", std::string(3000, 'f')}, {"MIDDLE.TXT", "middle"}, {"LAST.TXT", "last"}};
  // Separates what was asked for from what must be reported: the report gives the archive's own
  // spelling, in the order of the request.
  struct Case {
    std::vector<std::string> names;  // as named on the command line
    std::vector<std::string> gone;   // as the archive has them
  };
  // In the fourth case last.txt names the same member as LAST.TXT, so three names delete two
  // members and the report lists that one once. The fifth case leaves an archive without members.
  const Case cases[] = {
      {{"FIRST.TXT"}, {"FIRST.TXT"}},
      {{"middle.txt"}, {"MIDDLE.TXT"}},
      {{"LAST.TXT"}, {"LAST.TXT"}},
      {{"LAST.TXT", "FIRST.TXT", "last.txt"}, {"LAST.TXT", "FIRST.TXT"}},
      {{"MIDDLE.TXT", "FIRST.TXT", "LAST.TXT"}, {"MIDDLE.TXT", "FIRST.TXT", "LAST.TXT"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The scratch folder is shared by the whole test, so a number keeps the archives of the cases
    // apart.
    std::string file = "D" + std::to_string(n++) + ".ZIP";
    SCOPED_TRACE(file);
    fs::path archive = zip_of(members, file);
    auto before = raw_members(archive);
    auto report = remove(archive, c.names);
    ASSERT_TRUE(report.ok()) << report.failure().message;
    EXPECT_EQ(report->deleted, c.gone);
    EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
    EXPECT_FALSE(fs::exists(journal_path(archive)));
    auto after = raw_members(archive);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), members.size() - c.gone.size());
    for (const auto& [name, raw] : *before) {
      bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(after->count(name), gone ? 0u : 1u) << name;
      if (gone) continue;
      EXPECT_EQ(after->at(name).central, raw.central) << name;
      EXPECT_EQ(after->at(name).local, raw.local) << name;
    }
    LibzipView view = libzip_view(archive);
    ASSERT_FALSE(view.error) << *view.error;
    EXPECT_EQ(view.data.size(), after->size());
    // unzip fails on an archive without members; Python accepts one, so the check after this runs
    // for the emptied archive too.
    if (!after->empty()) {
      EXPECT_TRUE(shell(scratch_.path(), "unzip -tq " + file));
    }
    EXPECT_TRUE(shell(scratch_.path(), "python3 -c \"import zipfile; assert zipfile.ZipFile('" +
                                           file + "').testzip() is None\""));
  }
}

TEST_F(Updating, AddingThenDeletingGivesBackTheArchive) {
  for (bool with_comment : {false, true}) {
    // Two names, because both rounds use the same scratch folder and the second must not add to
    // the first one's archive.
    fs::path archive = zip_of({{"one.txt", std::string(500, '1')}, {"two.txt", "two"}},
                              with_comment ? "C.ZIP" : "P.ZIP");
    if (with_comment) {
      ASSERT_TRUE(set_comment(archive, kArt).ok());
    }
    std::string before = slurp(archive);
    ASSERT_TRUE(add(archive, {{"Q7ZK03LB.TXT", "publicity\r\n"}}).ok());
    // Shows that the addition did change the file; without this, two updates that did nothing
    // would pass.
    ASSERT_NE(slurp(archive), before);
    auto report = remove(archive, {"Q7ZK03LB.TXT"});
    ASSERT_TRUE(report.ok()) << report.failure().message;
    // Compares the whole file, so directory, end record and comment must come back as well as the
    // members.
    EXPECT_EQ(slurp(archive), before);
    EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
  }
}

TEST_F(Updating, DeletingANameThatIsNoMemberChangesNothing) {
  fs::path archive = zip_of({{"one.txt", "1"}, {"two.txt", "2"}});
  std::string before = slurp(archive);
  // ONE.TXT does match one.txt, since case does not count, but THREE.TXT matches nothing. One
  // unknown name stops the whole update, so one.txt must still be there afterwards.
  auto report = remove(archive, {"ONE.TXT", "THREE.TXT"});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failure().kind, FailureKind::CannotOpen);
  EXPECT_EQ(report.failure().message, "no member is named THREE.TXT; the file is unchanged");
  EXPECT_EQ(slurp(archive), before);
  EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
  // Nor is a missing archive made by a deletion.
  auto missing = remove(scratch_ / "NONE.ZIP", {"ONE.TXT"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().kind, FailureKind::CannotOpen);
  EXPECT_FALSE(fs::exists(scratch_ / "NONE.ZIP"));
}

TEST_F(Updating, LinksAndSecondNamesAreRefusedAndNothingOfThemChanges) {
  fs::path archive = zip_of({{"one.txt", "1"}});
  std::string bytes = slurp(archive);
  fs::create_directories(scratch_ / "folder");
  fs::create_symlink(archive, scratch_ / "TOFILE.ZIP");
  fs::create_directory_symlink(scratch_ / "folder", scratch_ / "TODIR.ZIP");
  fs::create_symlink(scratch_ / "gone.zip", scratch_ / "DANGLING.ZIP");
  // From here on the file has two names, so FILE.ZIP itself is refused just as SECOND.ZIP is.
  fs::create_hard_link(archive, scratch_ / "SECOND.ZIP");
  struct Case {
    const char* name;
    const char* why;
  };
  const Case cases[] = {
      {"TOFILE.ZIP", "it is a symbolic link"},
      {"TODIR.ZIP", "it is a symbolic link"},
      {"DANGLING.ZIP", "it is a symbolic link"},
      {"SECOND.ZIP", "it has other names (hard links)"},
      {"FILE.ZIP", "it has other names (hard links)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = scratch_ / c.name;
    // Adding, commenting and deleting are each tried, since each must refuse the path by itself
    // and with the same words.
    std::vector<Expected<UpdateReport>> tries;
    tries.push_back(add(path, {{"Q7ZK03LB.TXT", "p"}}));
    tries.push_back(set_comment(path, "c"));
    tries.push_back(remove(path, {"one.txt"}));
    for (const auto& report : tries) {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.failure().kind, FailureKind::Refused);
      EXPECT_EQ(report.failure().message, c.why);
    }
    // settle_archive is called apart from an update and has to turn down the same paths.
    auto settled = settle_archive(writer_, path);
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.failure().message, c.why);
    EXPECT_FALSE(fs::exists(journal_path(path)));
  }
  EXPECT_EQ(slurp(archive), bytes);
  EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
  // The links must still be links with their old targets. Writing through the dangling one would
  // have made gone.zip, and replacing the archive by a new file would have brought its link count
  // down to 1.
  EXPECT_EQ(fs::read_symlink(scratch_ / "TOFILE.ZIP"), archive);
  EXPECT_EQ(fs::read_symlink(scratch_ / "DANGLING.ZIP"), scratch_ / "gone.zip");
  EXPECT_FALSE(fs::exists(scratch_ / "gone.zip"));
  EXPECT_TRUE(fs::is_empty(scratch_ / "folder"));
  EXPECT_EQ(fs::hard_link_count(archive), 2u);
}

// A process that holds `path` open for writing until it is told to go.
class Writer {
 public:
  // Returns only after the child has tried to open the file, so a test can count on the archive
  // being held from the next line on. The go pipe tells the child to end; the ready pipe brings
  // back y or n for its open.
  explicit Writer(const fs::path& path) {
    int go[2], ready[2];
    EXPECT_EQ(::pipe(go), 0);
    EXPECT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(go[1]);
      // The child has closed its copy of the write end of go first. If it kept one, its read below
      // would never see the end of the pipe and finish would wait for ever.
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      // _exit leaves without running the destructors of the copied test or flushing its copied
      // output, both of which belong to the parent.
      _exit(0);
    }
    ::close(go[0]);
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end of ready, so if the child dies without a word this
    // read gives 0 and the check fails, where it would otherwise hang.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    go_ = go[1];
  }
  ~Writer() { finish(); }
  // Closing the pipe ends the child's read, and waiting for its exit makes sure that the archive
  // is closed by the time this returns. Calling it twice is harmless, because child_ is then 0; a
  // failed fork leaves -1 and is passed over as well.
  void finish() {
    if (child_ <= 0) return;
    ::close(go_);
    ::waitpid(child_, nullptr, 0);
    child_ = 0;
  }

 private:
  pid_t child_ = 0;
  // The write end of the go pipe. Nothing is ever written to it; closing it is the signal.
  int go_ = -1;
};

TEST_F(Updating, AnArchiveStillBeingWrittenIsRefusedUntilItsWriterIsDone) {
  fs::path archive = zip_of({{"one.txt", "1"}, {"two.txt", "2"}});
  std::string before = slurp(archive);
  {
    // Lives until the closing brace, whose destructor call ends the other process before the
    // second half of the test.
    Writer writer(archive);
    std::vector<Expected<UpdateReport>> tries;
    tries.push_back(add(archive, {{"Q7ZK03LB.TXT", "p"}}));
    tries.push_back(set_comment(archive, "c"));
    tries.push_back(remove(archive, {"one.txt"}));
    for (const auto& report : tries) {
      ASSERT_FALSE(report.ok());
      EXPECT_EQ(report.failure().kind, FailureKind::StillWritten);
      EXPECT_EQ(report.failure().message, "it is still being written");
    }
    // Settling must wait for the writer just as an update does.
    auto settled = settle_archive(writer_, archive);
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.failure().kind, FailureKind::StillWritten);
    EXPECT_EQ(slurp(archive), before);
    EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
    EXPECT_FALSE(fs::exists(journal_path(archive)));
  }
  // A reader does not hold it up; a writer that is done does not either.
  host::UniqueFd reader(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  auto report = add(archive, {{"Q7ZK03LB.TXT", "p"}});
  ASSERT_TRUE(report.ok()) << report.failure().message;
  EXPECT_EQ(libzip_view(archive).data["Q7ZK03LB.TXT"], "p");
}

TEST_F(Updating, NamesCompareAsDosCompares) {
  // On DOS "readme.txt" and "README.TXT" are one file.
  fs::path archive = zip_of({{"readme.txt", "old"}, {"other.txt", "o"}});
  auto report = add(archive, {{"README.TXT", "new"}});
  ASSERT_TRUE(report.ok()) << report.failure().message;
  EXPECT_EQ(report->replaced, std::vector<bool>{true});
  LibzipView view = libzip_view(archive);
  EXPECT_EQ(view.data.size(), 2u);
  // The member takes the spelling of the new name. The map tells upper from lower case, so a count
  // of 2 also shows that readme.txt is gone.
  EXPECT_EQ(view.data["README.TXT"], "new");
}

TEST_F(Updating, SeveralFilesAtOnceAndTheLaterOfTwoNamesakes) {
  fs::path archive = zip_of({{"one.txt", "1"}});
  auto report = add(archive, {{"A.TXT", "first a"}, {"B.TXT", "b"}, {"A.TXT", "second a"}});
  ASSERT_TRUE(report.ok()) << report.failure().message;
  LibzipView view = libzip_view(archive);
  ASSERT_FALSE(view.error) << *view.error;
  // one.txt, A.TXT and B.TXT: the two entries called A.TXT in one update become a single member.
  EXPECT_EQ(view.data.size(), 3u);
  EXPECT_EQ(view.data["A.TXT"], "second a");
  EXPECT_EQ(view.data["B.TXT"], "b");
}

TEST_F(Updating, TheCommentIsStoredByteForByte) {
  struct Case {
    const char* what;
    std::string comment;
  };
  // The cases run in turn on one archive, so each comment replaces the one before it. The comment
  // goes from 256 bytes to none and then to 65,535, the most that its 16-bit length field can
  // tell.
  const Case cases[] = {
      {"code page 850 art with ANSI codes and CR LF", kArt},
      {"all byte values but the end record's signature",
       [] {
         // The values stand in rising order, so P is followed by Q and the signature cannot come
         // up. NUL is the first byte, which would cut short any handling of the comment as a C
         // string.
         std::string all;
         for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
         return all;
       }()},
      {"empty: the comment goes", ""},
      {"the longest there is", std::string(65535, '\xdb')},
  };
  fs::path archive = zip_of({{"one.txt", "1"}});
  ASSERT_TRUE(shell(scratch_.path(), "echo 'an old comment of Info-ZIP' | zip -q -z FILE.ZIP"));
  // zip has just changed the file to add its comment, so the old date has to be set once more.
  set_mtime(archive, kOldDate);
  auto members = raw_members(archive);
  for (const Case& c : cases) {
    auto report = set_comment(archive, c.comment);
    ASSERT_TRUE(report.ok()) << c.what << ": " << report.failure().message;
    std::string bytes = slurp(archive);
    // For the empty comment this compares two empty strings and proves nothing; the check of
    // libzip's view below settles that case.
    EXPECT_EQ(bytes.substr(bytes.size() - c.comment.size()), c.comment) << c.what;
    LibzipView view = libzip_view(archive);
    ASSERT_FALSE(view.error) << c.what << ": " << *view.error;
    EXPECT_EQ(view.comment, c.comment) << c.what;
    EXPECT_EQ(raw_members(archive)->at("one.txt").local, members->at("one.txt").local);
    EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate) << c.what;
  }
}

TEST_F(Updating, ACommentHoldingAnEndRecordSignatureIsRefused) {
  // Readers that search backwards for "PK\5\6" would take it for the end record.
  fs::path archive = zip_of({{"one.txt", "1"}});
  std::string before = slurp(archive);
  // The signature stands in the middle of the text, so looking at the beginning of a comment would
  // not be enough to find it.
  auto report = set_comment(archive, "art PK\x05\x06 more");
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failure().kind, FailureKind::Refused);
  EXPECT_EQ(slurp(archive), before);
}

TEST_F(Updating, AddingKeepsTheCommentAndSettingItKeepsTheMembers) {
  fs::path archive = zip_of({{"one.txt", "1"}});
  ASSERT_TRUE(set_comment(archive, kArt).ok());
  ASSERT_TRUE(add(archive, {{"Q7ZK03LB.TXT", "p"}}).ok());
  LibzipView view = libzip_view(archive);
  ASSERT_FALSE(view.error) << *view.error;
  EXPECT_EQ(view.comment, kArt);
  EXPECT_EQ(view.data.size(), 2u);
}

TEST_F(Updating, AMissingArchiveIsMade) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    // No value means that no comment was asked for; the new archive then has an empty one.
    std::optional<std::string> comment;
  };
  const Case cases[] = {
      {"a member", {{"Q7ZK03LB.TXT", "publicity"}}, std::nullopt},
      {"a comment only", {}, kArt},
      {"both", {{"A.TXT", "a"}, {"B.TXT", "b"}}, kArt},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    fs::path archive = folder / "NEW.ZIP";
    Update update;
    // There is no earlier date to keep for a file that does not exist yet, and the request must
    // not make the update fail.
    update.keep_date = true;
    for (const auto& [name, bytes] : c.members)
      update.members.push_back(member_of(folder.path(), name, bytes));
    update.comment = c.comment;
    auto report = update_archive(writer_, archive, update);
    ASSERT_TRUE(report.ok()) << c.what << ": " << report.failure().message;
    EXPECT_TRUE(report->created);
    LibzipView view = libzip_view(archive);
    ASSERT_FALSE(view.error) << c.what << ": " << *view.error;
    EXPECT_EQ(view.data.size(), c.members.size()) << c.what;
    EXPECT_EQ(view.comment, c.comment.value_or("")) << c.what;
    // The sources made by member_of begin with "member-" and may stay. A name that begins with a
    // dot belongs to neither them nor the archive, so it would be something left over from making
    // the file.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << c.what << ": left " << entry.path();
    }
  }
}

TEST_F(Updating, AReadOnlyArchiveIsRefusedUnchanged) {
  // Read-only is a mode without write bits; root could write, pkzip does not.
  fs::path archive = zip_of({{"one.txt", "1"}});
  ::chmod(archive.c_str(), 0444);
  std::string before = slurp(archive);
  auto report = add(archive, {{"Q7ZK03LB.TXT", "p"}});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failure().kind, FailureKind::CannotOpen);
  EXPECT_EQ(slurp(archive), before);
  EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
}

TEST_F(Updating, AnArchiveOfAnotherOwnerIsUpdated) {
  // pkzip reads without touching the access time where the archive is its own; an archive of
  // another user (an upload that the board's own user left) must still be updated. Without -k:
  // only a file's owner may set its date. Nor may anyone else take a lease on it, so a writer
  // that holds it open goes unseen, and the update goes on as it always did.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a user who does not own the file";
  fs::path archive = zip_of({{"one.txt", "1"}});
  ::chmod(archive.c_str(), 0666);
  ::chmod(scratch_.path().c_str(), 0777);  // for the undo journal
  Update update;
  // Prepared before the fork, while the process is still root; the child then has nothing to do
  // but the update.
  update.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", "p"));
  Writer holding(archive);
  // Giving up root cannot be undone, so it happens in a child and the test process keeps its
  // rights.
  pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group goes first, because after setuid the process may no longer change it. Status 120
    // tells this failure from an update that was refused, which gives 1.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(120);
    PosixFileWriter writer;
    auto report = update_archive(writer, archive, update);
    // The parent sees no more than an exit status, so the reason has to be printed here.
    if (!report) std::fprintf(stderr, "%s\n", report.failure().message.c_str());
    _exit(report ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto members = raw_members(archive);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(members->size(), 2u);
}

// Runs `body` as a user who owns neither the archive nor its folder; gives its exit status.
template <class Body>
int as_another_user(Body body) {
  // The body runs in a copy of the process: what it does to files stays, but changes to captured
  // variables are lost. Its result comes back as an exit status, so it must lie between 0 and 255.
  pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(120);
    _exit(body());
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives 128 plus the signal's number, as shells report it, so it
  // cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The real writer, but as a process that may not set the archive's date; optionally the disk
// is full for the first write after the undo journal is synced, the archive's first.
class NotTheOwner final : public PassThroughWriter {
 public:
  explicit NotTheOwner(bool disk_fills = false) : disk_fills_(disk_fills) {}
  int write_at(int fd, std::string_view bytes, uint64_t offset) override {
    // Writes before the first sync go through, so the journal gets written. The first write after
    // it fails, and clearing the flag lets the later ones succeed; without that the rollback could
    // not restore the archive either.
    if (disk_fills_ && synced_) {
      disk_fills_ = false;
      return ENOSPC;
    }
    return PassThroughWriter::write_at(fd, bytes, offset);
  }
  int sync(int fd) override {
    synced_ = true;
    return PassThroughWriter::sync(fd);
  }
  // Fails for any file, handing back the error number as its result, in the way write_at hands
  // back ENOSPC.
  int set_mtime(int, const timespec&) override { return EPERM; }

 private:
  bool disk_fills_;
  bool synced_ = false;
};

TEST_F(Updating, AnArchiveWhoseDateCannotBeKeptIsLeftAlone) {
  fs::path archive = zip_of({{"one.txt", "1"}});
  set_mtime(archive, kOldDate);
  std::string before = slurp(archive);
  Update update;
  update.keep_date = true;
  update.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", "p"));
  NotTheOwner writer;
  auto report = update_archive(writer, archive, update);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failure().kind, FailureKind::WriteFailed);
  // The text holds the system's words for EPERM, the number that the writer gave back.
  EXPECT_EQ(report.failure().message,
            "cannot keep the date of the archive: Operation not permitted; the archive is "
            "unchanged");
  EXPECT_EQ(slurp(archive), before);
  EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
  EXPECT_FALSE(fs::exists(journal_path(archive)));

  // The same for real, as a user who may write the archive but does not own it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a user who does not own the file";
  ::chmod(archive.c_str(), 0666);
  ::chmod(scratch_.path().c_str(), 0777);  // for the undo journal
  // The kind of failure travels through the exit status as a number, with 0 kept for an update
  // that went through, so the parent can tell the expected refusal from any other.
  EXPECT_EQ(as_another_user([&] {
              PosixFileWriter real;
              auto again = update_archive(real, archive, update);
              return again ? 0 : static_cast<int>(again.failure().kind);
            }),
            static_cast<int>(FailureKind::WriteFailed));
  EXPECT_EQ(slurp(archive), before);
  EXPECT_FALSE(fs::exists(journal_path(archive)));
}

TEST_F(Updating, ARollbackThatCannotPutTheDateBackStillPutsTheArchiveBack) {
  // Without -k a user who does not own the archive may update it; when a write fails, the
  // rollback restores its bytes and size, and no journal stays behind to block later updates.
  fs::path archive = zip_of({{"one.txt", "1"}});
  std::string before = slurp(archive);
  Update update;
  // keep_date is left alone here: with it the update would be refused over the date and would not
  // reach the write that fails.
  update.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", "p"));
  NotTheOwner writer(/*disk_fills=*/true);
  auto report = update_archive(writer, archive, update);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.failure().kind, FailureKind::WriteFailed) << report.failure().message;
  // Bytes are compared but not the date, which this writer cannot set back.
  EXPECT_EQ(slurp(archive), before);
  EXPECT_FALSE(fs::exists(journal_path(archive)));
  // Uses the fixture's plain writer, as if the disk had room again. It shows that the failed
  // attempt left nothing that blocks the next.
  auto again = update_archive(writer_, archive, update);
  EXPECT_TRUE(again.ok());
}

TEST_F(Updating, TheArchiveIsNotAddedToItself) {
  fs::path archive = zip_of({{"one.txt", "1"}});
  std::string before = slurp(archive);
  Update update;
  // Reading the archive as a member works; it is update_archive that has to notice that source and
  // target are one file.
  auto member = read_new_member(archive, "FILE.ZIP");
  ASSERT_TRUE(member.ok());
  update.members.push_back(std::move(*member));
  auto report = update_archive(writer_, archive, update);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(slurp(archive), before);
}

TEST_F(Updating, WritesLittleMoreThanTheDirectoryAndTheNewMember) {
  // 1,500 members: the journal holds the old directory and the new bytes but the directory
  // (which it names as old bytes that stay), the archive gets the new member, the new
  // directory and the end records. Nothing else is rewritten.
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 1500; ++i)
    members.push_back({"m" + std::to_string(i) + ".txt", std::to_string(i)});
  fs::path archive = zip_of(members);
  auto before = raw_members(archive);
  uint64_t directory = 0;
  // The central headers lie one after another, so their lengths add up to the size of the
  // directory.
  for (const auto& [name, raw] : *before) directory += raw.central.size();

  CountingWriter counting;
  Update update;
  update.keep_date = true;
  update.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", std::string(1000, 'p')));
  update.comment = kArt;
  // The bytes that the new member brings: its local record and its central header. The offset
  // given is 0, since only the length is wanted here.
  uint64_t new_member =
      local_record(update.members[0]).size() + central_header(update.members[0], 0).size();
  auto report = update_archive(counting, archive, update);
  ASSERT_TRUE(report.ok()) << report.failure().message;
  // The directory and the new bytes may each be written twice, once for the journal and once for
  // the archive. The 400 leave room for the parts of fixed size, such as the end records.
  EXPECT_LE(counting.written, 2 * directory + 2 * (new_member + kArt.size()) + 400);
  EXPECT_EQ(raw_members(archive)->size(), 1501u);
  EXPECT_TRUE(shell(scratch_.path(), "unzip -tq FILE.ZIP"));
}

// An archive of empty members, written by pkzip's own writer (libzip checks what comes of it).
std::string archive_of_empty_members(const std::vector<std::string>& names) {
  Update update;
  for (const std::string& name : names) {
    NewMember member;
    member.name = name;
    // The s suffix keeps the second byte: a plain literal would end at the NUL and leave one byte,
    // which is no complete deflate stream.
    member.deflated = "\x03\x00"s;  // raw deflate of nothing
    update.members.push_back(member);
  }
  std::vector<size_t> all(names.size());
  // The indexes 0 to n - 1, which pick the members to write. Names that occur twice are thus both
  // written, as the test of the twin below needs.
  std::iota(all.begin(), all.end(), size_t{0});
  return new_archive_bytes(update, all);
}

TEST_F(Updating, ADirectoryOfTwentyThousandMembers) {
  // 1.3 MB of directory and as much of entries: the memory that pkzip maps on its own.
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    // For example, 7 gives PART0/F7.DAT and 19999 gives PART19/F19999.DAT, the two names looked
    // for below.
    names.push_back("PART" + std::to_string(i / 1000) + "/F" + std::to_string(i) + ".DAT");
  }
  put(scratch_ / "MANY.ZIP", archive_of_empty_members(names));
  Update update;
  update.members.push_back(member_of(scratch_.path(), "Q7ZK03LB.TXT", "publicity"));
  update.comment = kArt;
  auto report = update_archive(writer_, scratch_ / "MANY.ZIP", update);
  ASSERT_TRUE(report.ok()) << report.failure().message;
  LibzipView view = libzip_view(scratch_ / "MANY.ZIP");
  ASSERT_FALSE(view.error) << *view.error;
  EXPECT_EQ(view.data.size(), 20001u);
  EXPECT_EQ(view.data.count("PART19/F19999.DAT"), 1u);
  EXPECT_EQ(view.data["Q7ZK03LB.TXT"], "publicity");
  EXPECT_EQ(view.comment, kArt);

  // The last of 20,001 entries has the name of the eighth.
  names.push_back(names[7]);
  put(scratch_ / "TWIN.ZIP", archive_of_empty_members(names));
  std::string before = slurp(scratch_ / "TWIN.ZIP");
  // The same update has just worked on the archive without the twin, so the refusal comes from the
  // repeated name. That name is at index 20000, and the message counts from one: member 20001.
  report = update_archive(writer_, scratch_ / "TWIN.ZIP", update);
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.failure().message.find("member 20001 (PART0/F7.DAT): another member"),
            std::string::npos)
      << report.failure().message;
  EXPECT_EQ(slurp(scratch_ / "TWIN.ZIP"), before);
}

TEST(Zip64Update, ANewMemberPastFourGigabytes) {
  // A sparse archive whose one stored member holds 4 GiB + 16 zero bytes: the new member's
  // offset and the directory's need ZIP64 fields and end records (APPNOTE 4.5.3, 4.3.14).
  ScratchFolder scratch;
  fs::path archive = scratch / "BIG.ZIP";
  const uint64_t size = (uint64_t{1} << 32) + 16;
  std::string zeros(1 << 20, '\0');
  uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  // Doubles the length covered without reading more data: the checksum of a run of zeros joined to
  // itself is that of a run twice as long. From 1 MiB, 12 rounds reach 4 GiB, and the line after
  // the loop adds the last 16 bytes.
  for (uint64_t length = zeros.size(); length < (uint64_t{1} << 32); length *= 2) {
    crc = crc32_combine(crc, crc, static_cast<z_off_t>(length));
  }
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), 16), 16);

  std::string local, central, zip64;
  ByteWriter z(zip64);
  // The extra field holds an ID, the length 16 of what follows and two sizes, 20 bytes in all. The
  // member is stored, so its uncompressed and compressed sizes are equal.
  z.u16(kZip64ExtraId);
  z.u16(16);
  z.u64(size);
  z.u64(size);
  ByteWriter l(local);
  l.u32(kLocalHeaderSignature);
  l.u16(45);
  l.u16(0);
  l.u16(0);
  l.u16(0);
  l.u16(0x21);
  l.u32(static_cast<uint32_t>(crc));
  // All ones in both 32-bit sizes send the reader to the 64-bit ones in the extra field.
  l.u32(kMax32);
  l.u32(kMax32);
  // The length of BIG.BIN, which has to agree with the name written below.
  l.u16(7);
  l.u16(static_cast<uint16_t>(zip64.size()));
  l.bytes("BIG.BIN");
  l.bytes(zip64);
  ByteWriter c(central);
  c.u32(kCentralHeaderSignature);
  c.u16(45);
  c.u16(45);
  c.u16(0);
  c.u16(0);
  c.u16(0);
  c.u16(0x21);
  c.u32(static_cast<uint32_t>(crc));
  c.u32(kMax32);
  c.u32(kMax32);
  c.u16(7);
  c.u16(static_cast<uint16_t>(zip64.size()));
  c.u16(0);
  c.u16(0);
  c.u16(0);
  c.u32(0);
  // The local header's offset. It is 0 and fits its own field, so the extra field carries the two
  // sizes and no offset.
  c.u32(0);
  c.bytes("BIG.BIN");
  c.bytes(zip64);
  // The local part is 30 + 7 + 20 = 57 bytes, so the directory starts at 4,294,967,369. That is
  // past 4,294,967,296, the first value that 32 bits cannot hold.
  uint64_t directory_offset = local.size() + size;
  std::string end = end_records(1, directory_offset, central.size(), "", false);
  {
    // The braces close this descriptor before the update, which refuses an archive that is still
    // held open for writing.
    host::UniqueFd fd(::open(archive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::pwrite(fd.get(), local.data(), local.size(), 0),
              static_cast<ssize_t>(local.size()));
    std::string tail = central + end;
    // The member's data is not written at all: the gap up to the directory reads as zeros and
    // takes up next to no disk space. A file system that cannot hold a file of this length fails
    // here, and the test is skipped.
    if (::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(directory_offset)) !=
        static_cast<ssize_t>(tail.size())) {
      GTEST_SKIP() << "no room for a sparse 4 GiB file here";
    }
  }

  PosixFileWriter writer;
  Update update;
  update.members.push_back(member_of(scratch.path(), "Q7ZK03LB.TXT", "past four gigabytes"));
  update.comment = "big";
  auto report = update_archive(writer, archive, update);
  ASSERT_TRUE(report.ok()) << report.failure().message;

  host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  auto after = read_archive(fd.get(), static_cast<uint64_t>(fs::file_size(archive)));
  ASSERT_TRUE(after.ok()) << after.failure().message;
  EXPECT_EQ(after->directory.entries().size(), 2u);
  EXPECT_TRUE(after->end.zip64);
  // Python's zipfile reads the directory and the new member without reading the big one.
  std::string check =
      "python3 -c \"import zipfile,sys; z=zipfile.ZipFile('BIG.ZIP'); "
      "i=z.getinfo('Q7ZK03LB.TXT'); "
      "sys.exit(0 if i.header_offset > 2**32 and z.read(i) == b'past four gigabytes' and "
      "z.comment == b'big' and z.getinfo('BIG.BIN').file_size == 2**32 + 16 else 1)\"";
  EXPECT_TRUE(shell(scratch.path(), check));
  // false keeps libzip_view from reading the members, which would gather more than 4 GiB in one
  // string.
  LibzipView view = libzip_view(archive, false);
  EXPECT_FALSE(view.error.has_value()) << *view.error;
}

}  // namespace
}  // namespace pkzip
