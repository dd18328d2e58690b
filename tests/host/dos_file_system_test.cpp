// DOS names over scratch drives: aliases of awkward host names, lookups, devices, the
// read-only attribute, the folder cache and pinned names.
#include "host/dos/dos_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace host {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listing(DosFileSystem& dos, std::string_view pattern) {
  std::vector<std::string> names;
  Result<std::vector<DosEntry>> matches = dos.match(pattern);
  EXPECT_TRUE(matches.ok()) << static_cast<int>(matches.error());
  if (matches) {
    for (const DosEntry& entry : *matches) names.push_back(entry.dos_name);
  }
  return names;
}

// Sets a folder's modification time an hour back, as if it had not changed for a while.
void settle(const fs::path& folder) {
  timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

void create_behind_the_back(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

class DosFileSystemTest : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  DosFileSystem dos{DriveMap::parse(scratch.drives("CD")), scratch / "C"};
  fs::path d() const { return scratch / "D"; }
  void make(std::string_view name_on_d, std::string_view bytes = "") const {
    scratch.write("D/" + std::string(name_on_d), bytes);
  }
};

struct AliasCase {
  std::vector<std::string> host_names;
  std::vector<std::string> dos_names;  // in byte order of the host names
};

TEST(DosFileSystemAliases, AwkwardHostNamesGetLegalEightThreeNames) {
  const std::vector<AliasCase> cases = {
      {{"FILE.ZIP", "file.zip", "File.Zip"}, {"FILE.ZIP", "FILE~1.ZIP", "FILE~2.ZIP"}},
      {{"my upload.zip"}, {"MY_UPL~1.ZIP"}},
      {{"a very long name.zip"}, {"A_VERY~1.ZIP"}},
      {{"con.zip", "NUL", "aux", "Com1.txt", "clock$"},
       {"COM1~1.TXT", "NUL~1", "AUX~1", "CLOCK$~1", "CON~1.ZIP"}},
      {{"caf\xE9.zip"}, {"CAF_~1.ZIP"}},          // not UTF-8
      {{"caf\xC3\xA9.zip"}, {"CAF\x90.ZIP"}},     // UTF-8 e acute, upper-cased in code page 850
      {{".hidden", ".profile.zip", "seen.zip"}, {"SEEN.ZIP"}},
      {{"archive.tar.gz"}, {"ARCHIV~1.GZ"}},
      {{"x+y=z.zip", "quote\".zip"}, {"QUOTE_~1.ZIP", "X_Y_Z~1.ZIP"}},
      {{"\xE6\x97\xA5\xE6\x9C\xAC.zip"}, {"__~1.ZIP"}},  // no such letters in code page 850
      {{"new\nline.zip"}, {"NEW_LI~1.ZIP"}},
      {{"README.", "photo.jpeg"}, {"README~1", "PHOTO~1.JPE"}},
  };
  for (const AliasCase& c : cases) {
    SCOPED_TRACE(c.host_names.front());
    ScratchFolder scratch;
    DosFileSystem dos(DriveMap::parse(scratch.drives("D")), scratch.path());
    for (const std::string& name : c.host_names) scratch.write("D/" + name, name);
    EXPECT_EQ(listing(dos, "D:\\*.*"), c.dos_names);
    // Each DOS name leads back to its own file.
    for (const std::string& dos_name : c.dos_names) {
      Result<DosEntry> entry = dos.locate("D:\\" + dos_name);
      ASSERT_TRUE(entry.ok()) << dos_name;
      ASSERT_TRUE(entry->exists) << dos_name;
      EXPECT_EQ(scratch.read("D/" + entry->host_path.filename().string()),
                entry->host_path.filename().string());
    }
  }
}

// A name typed with small accented letters finds the file as its capitals do: both sides are
// upper-cased by one rule, including the letters whose capitals are plain ASCII.
TEST_F(DosFileSystemTest, AccentedLettersInEitherCaseFindTheirFile) {
  make("t\u00e9l\u00e9/caf\u00e9.zip", "cafe");
  make("\u00ff\u00aa\u00ba.zip", "yao");  // y diaeresis and the ordinal indicators
  EXPECT_EQ(listing(dos, "D:\\*.*"), (std::vector<std::string>{"T\x90L\x90", "YAO.ZIP"}));
  for (const char* name : {"D:\\T\x90L\x90\\CAF\x90.ZIP", "D:\\t\x82l\x82\\caf\x82.zip",
                           "D:\\YAO.ZIP", "D:\\\x98\xA6\xA7.zip"}) {
    Result<DosEntry> entry = dos.locate(name);
    ASSERT_TRUE(entry.ok()) << testing::PrintToString(std::string(name));
    EXPECT_TRUE(entry->exists) << testing::PrintToString(std::string(name));
  }
}

TEST_F(DosFileSystemTest, FindsFoldersByTheirHostNameAndByAlias) {
  make("My Dir/ref.zip", "ref");
  make("Long Folder Name/x.txt", "x");
  for (const char* name : {"D:\\MY DIR\\REF.ZIP", "d:\\my dir\\ref.zip", "D:\\MY_DIR~1\\REF.ZIP"}) {
    Result<DosEntry> entry = dos.locate(name);
    ASSERT_TRUE(entry.ok()) << name;
    EXPECT_TRUE(entry->exists) << name;
    EXPECT_EQ(entry->host_path, d() / "My Dir" / "ref.zip") << name;
  }
  Result<DosEntry> long_name = dos.locate("D:\\Long Folder Name\\X.TXT");
  ASSERT_TRUE(long_name.ok());
  EXPECT_EQ(long_name->host_path, d() / "Long Folder Name" / "x.txt");
}

TEST_F(DosFileSystemTest, HiddenEntriesCannotBeReached) {
  make(".secret", "s");
  make(".git/config", "c");
  EXPECT_EQ(dos.locate("D:\\.SECRET").error(), DosError::BadFileName);
  EXPECT_EQ(dos.locate("D:\\.GIT\\CONFIG").error(), DosError::BadFileName);
  EXPECT_TRUE(listing(dos, "D:\\*.*").empty());
  EXPECT_TRUE(listing(dos, "D:\\*").empty());
}

TEST_F(DosFileSystemTest, ListsDosNamesInByteOrderOfHostNames) {
  make("b.zip");
  make("A.ZIP");
  make("c.txt");
  make("noext");
  fs::create_directory(d() / "sub.zip");
  EXPECT_EQ(listing(dos, "D:\\*.ZIP"), (std::vector<std::string>{"A.ZIP", "B.ZIP", "SUB.ZIP"}));
  EXPECT_EQ(listing(dos, "D:\\*"), (std::vector<std::string>{"NOEXT"}));
  EXPECT_EQ(listing(dos, "D:\\?.*").size(), 3u);
  Result<std::vector<DosEntry>> zips = dos.match("D:\\*.ZIP");
  ASSERT_TRUE(zips.ok());
  EXPECT_TRUE(zips->back().is_directory);
  // A name that is no pattern matches itself, when it is there.
  EXPECT_EQ(listing(dos, "D:\\C.TXT"), (std::vector<std::string>{"C.TXT"}));
  EXPECT_TRUE(listing(dos, "D:\\MISSING.TXT").empty());
  // The names alone, taken from the table without a look at each entry, are the same, and so
  // are the errors.
  make("Long name of a file.zip");
  make("long name of another.zip");
  for (const char* pattern : {"D:\\*.ZIP", "D:\\*", "D:\\?.*", "D:\\*.*", "D:\\LONGNA~2.ZIP",
                              "D:\\C.TXT", "D:\\MISSING.TXT", "D:\\NUL", "D:\\SUB.ZIP\\*.*"}) {
    Result<std::vector<std::string>> names = dos.match_names(pattern);
    ASSERT_TRUE(names.ok()) << pattern;
    EXPECT_EQ(*names, listing(dos, pattern)) << pattern;
  }
  for (const char* pattern : {"D:\\NOWHERE\\*.ZIP", "D:\\A+B.ZIP", "Q:\\*.*"}) {
    EXPECT_EQ(dos.match_names(pattern).error(), dos.match(pattern).error()) << pattern;
    EXPECT_FALSE(dos.match_names(pattern).ok()) << pattern;
  }
}

TEST_F(DosFileSystemTest, RelativeNamesUseTheWorkingDirectory) {
  fs::create_directories(scratch / "C/WORK");
  DosFileSystem here(DriveMap::parse(scratch.drives("CD")), scratch / "C/WORK");
  EXPECT_EQ(here.current_drive(), 'C');
  EXPECT_EQ(here.current_folder('C'), scratch / "C/WORK");
  EXPECT_EQ(here.current_folder('D'), d());
  EXPECT_EQ(here.locate("DIR.$$$")->host_path, scratch / "C/WORK/DIR.$$$");
  EXPECT_EQ(here.locate("..\\X.TXT")->host_path, scratch / "C/X.TXT");
  EXPECT_EQ(here.locate("\\X.TXT")->host_path, scratch / "C/X.TXT");
  EXPECT_EQ(here.locate("C:X.TXT")->host_path, scratch / "C/WORK/X.TXT");
  EXPECT_EQ(here.locate("D:X.TXT")->host_path, d() / "X.TXT");  // another drive: its root
  EXPECT_EQ(here.locate("..\\..\\X.TXT").error(), DosError::BadFileName);
  // ".." goes by the text: the folder it leaves need not exist.
  EXPECT_EQ(here.locate("D:\\NOWHERE\\..\\X.TXT")->host_path, d() / "X.TXT");
}

struct LocateError {
  std::string name;
  DosError error;
};

TEST_F(DosFileSystemTest, LocateErrors) {
  make("FILE.TXT");
  const std::vector<LocateError> cases = {
      {"", DosError::BadFileNameOrNumber},
      {"Z:\\X.TXT", DosError::DeviceUnavailable},
      {"D:\\NOWHERE\\X.TXT", DosError::PathNotFound},
      {"D:\\FILE.TXT\\X.TXT", DosError::PathNotFound},
      {"D:\\FILE.TXT\\", DosError::PathNotFound},
      {"D:\\NUL\\X.TXT", DosError::PathNotFound},
      {"D:\\*.ZIP", DosError::BadFileName},
      {"D:\\Q7ZK03LB..TX", DosError::BadFileName},
      {"D:\\..\\X.TXT", DosError::BadFileName},
  };
  for (const LocateError& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dos.locate(c.name).error(), c.error);
  }
  EXPECT_EQ(dos.match("D:\\NOWHERE\\*.*").error(), DosError::PathNotFound);
  DosFileSystem gone(DriveMap::parse("E=" + (scratch / "missing").string()), scratch.path());
  EXPECT_EQ(gone.locate("E:\\X.TXT").error(), DosError::DeviceUnavailable);
}

TEST_F(DosFileSystemTest, CreatesMissingNamesUpperCase) {
  Result<DosEntry> entry = dos.locate("d:\\new.txt");
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(entry->exists);
  EXPECT_EQ(entry->dos_name, "NEW.TXT");
  EXPECT_EQ(dos.open(*entry, {Access::Read}).error(), DosError::FileNotFound);
  Result<int> fd = dos.open(*entry, {.access = Access::ReadWrite, .create = true});
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_TRUE(scratch.exists("D/NEW.TXT"));
  EXPECT_TRUE(dos.locate("D:\\NEW.TXT")->exists);
  EXPECT_EQ(listing(dos, "D:\\*.TXT"), (std::vector<std::string>{"NEW.TXT"}));
}

TEST_F(DosFileSystemTest, AnExistingSmallLetterFileIsOpenedNotDoubled) {
  make("file.zip", "old");
  Result<DosEntry> entry = dos.locate("D:\\FILE.ZIP");
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry->exists);
  Result<int> fd = dos.open(*entry, {.access = Access::Write, .create = true, .truncate = true});
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::write(*fd, "new", 3), 3);
  ::close(*fd);
  EXPECT_EQ(scratch.read("D/file.zip"), "new");
  EXPECT_FALSE(scratch.exists("D/FILE.ZIP"));
}

TEST_F(DosFileSystemTest, DevicesInAnyExistingFolder) {
  fs::create_directory(d() / "SUB");
  for (const char* name : {"NUL", "nul.txt", "D:\\SUB\\NUL", "D:\\SUB\\NUL.ZIP", "C:\\NUL"}) {
    Result<DosEntry> entry = dos.locate(name);
    ASSERT_TRUE(entry.ok()) << name;
    EXPECT_TRUE(entry->is_device) << name;
    EXPECT_EQ(entry->host_path, fs::path("/dev/null")) << name;
  }
  EXPECT_EQ(dos.locate("CON")->host_path, fs::path("/dev/tty"));
  for (const char* name : {"PRN", "AUX", "COM1", "COM4", "LPT1", "LPT3", "CLOCK$"}) {
    EXPECT_EQ(dos.locate(name)->host_path, fs::path("/dev/null")) << name;
  }
  // As on DOS, DIR\NUL exists exactly when DIR does.
  EXPECT_EQ(listing(dos, "D:\\SUB\\NUL"), (std::vector<std::string>{"NUL"}));
  EXPECT_EQ(dos.match("D:\\NOWHERE\\NUL").error(), DosError::PathNotFound);

  // A redirection target and source.
  Result<DosEntry> nul = dos.locate("NUL");
  Result<int> out = dos.open(*nul, {.access = Access::Write, .create = true, .truncate = true});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(::write(*out, "gone", 4), 4);
  ::close(*out);
  Result<int> in = dos.open(*nul, {Access::Read});
  ASSERT_TRUE(in.ok());
  char byte;
  EXPECT_EQ(::read(*in, &byte, 1), 0);
  ::close(*in);
  EXPECT_EQ(dos.remove(*nul), DosError::PathFileAccessError);
  EXPECT_TRUE(listing(dos, "D:\\SUB\\*.*").empty());
}

TEST_F(DosFileSystemTest, ReadOnlyIsEnforcedWhoeverRuns) {
  make("LOCKED.ZIP", "keep");
  ASSERT_EQ(::chmod((d() / "LOCKED.ZIP").c_str(), 0444), 0);
  Result<DosEntry> entry = dos.locate("D:\\LOCKED.ZIP");
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE(entry->read_only);
  EXPECT_EQ(dos.open(*entry, {Access::ReadWrite}).error(), DosError::PathFileAccessError);
  EXPECT_EQ(dos.open(*entry, {Access::Write}).error(), DosError::PathFileAccessError);
  EXPECT_EQ(dos.open(*entry, {.access = Access::Read, .truncate = true}).error(),
            DosError::PathFileAccessError);
  EXPECT_EQ(dos.remove(*entry), DosError::PathFileAccessError);
  EXPECT_EQ(scratch.read("D/LOCKED.ZIP"), "keep");
  Result<int> fd = dos.open(*entry, {Access::Read});
  ASSERT_TRUE(fd.ok());
  ::close(*fd);

  EXPECT_EQ(dos.set_read_only(*entry, false), DosError::None);
  EXPECT_EQ(fs::status(d() / "LOCKED.ZIP").permissions() & fs::perms::owner_write,
            fs::perms::owner_write);
  EXPECT_EQ(dos.remove(*dos.locate("D:\\LOCKED.ZIP")), DosError::None);
  EXPECT_FALSE(scratch.exists("D/LOCKED.ZIP"));
}

TEST_F(DosFileSystemTest, SetReadOnlyRemovesEveryWriteBit) {
  make("OPEN.ZIP");
  ASSERT_EQ(::chmod((d() / "OPEN.ZIP").c_str(), 0666), 0);
  EXPECT_EQ(dos.set_read_only(*dos.locate("D:\\OPEN.ZIP"), true), DosError::None);
  struct stat st {};
  ASSERT_EQ(::stat((d() / "OPEN.ZIP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_TRUE(dos.locate("D:\\OPEN.ZIP")->read_only);
}

// An upload whose owner may write it but not read it (mode 0200) still takes the attribute
// from its owner, through a descriptor that reads nothing. Root reads anything, so the change
// is made by a child that has become the file's owner, nobody.
TEST_F(DosFileSystemTest, AFileItsOwnerMayNotReadStillTakesTheAttribute) {
  make("SECRET.ZIP", "s");
  fs::path file = d() / "SECRET.ZIP";
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  constexpr uid_t kNobody = 65534;
  bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (as_root && ::setuid(kNobody) != 0) ::_exit(10);
    if (::access(file.c_str(), R_OK) == 0) ::_exit(11);  // the case needs an unreadable file
    struct stat st {};
    for (bool read_only : {true, false}) {
      Result<DosEntry> entry = dos.locate("D:\\SECRET.ZIP");
      if (!entry || dos.set_read_only(*entry, read_only) != DosError::None) ::_exit(12);
      if (::stat(file.c_str(), &st) != 0) ::_exit(13);
      if ((st.st_mode & 0777) != (read_only ? 0000u : 0200u)) ::_exit(14);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DosFileSystemTest, AFifoIsRefusedInsteadOfWaitedFor) {
  ASSERT_EQ(::mkfifo((d() / "pipe.zip").c_str(), 0644), 0);
  Result<DosEntry> entry = dos.locate("D:\\PIPE.ZIP");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(dos.open(*entry, {Access::Read}).error(), DosError::PathFileAccessError);
  EXPECT_EQ(dos.open(*entry, {Access::ReadWrite}).error(), DosError::PathFileAccessError);
}

// Only a regular file with no other name is the folder's own; links of every kind, second
// names of a file elsewhere, folders and FIFOs are not.
TEST_F(DosFileSystemTest, PlainFilesAreRegularFilesWithOneName) {
  make("PLAIN.ZIP");
  make("TARGET.ZIP");
  ASSERT_EQ(::mkdir((d() / "FOLDER.ZIP").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((d() / "FIFO.ZIP").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("TARGET.ZIP", (d() / "LINK.ZIP").c_str()), 0);
  ASSERT_EQ(::symlink("NOWHERE.ZIP", (d() / "DANGLING.ZIP").c_str()), 0);
  ASSERT_EQ(::symlink("FOLDER.ZIP", (d() / "TOFOLDER.ZIP").c_str()), 0);
  make("OUTSIDE.DAT");
  ASSERT_EQ(::link((d() / "OUTSIDE.DAT").c_str(), (d() / "HARD.ZIP").c_str()), 0);
  struct Case {
    std::string name;
    bool plain;
  };
  for (const Case& c : std::vector<Case>{{"PLAIN.ZIP", true},
                                         {"TARGET.ZIP", true},
                                         {"FOLDER.ZIP", false},
                                         {"FIFO.ZIP", false},
                                         {"LINK.ZIP", false},
                                         {"DANGLING.ZIP", false},
                                         {"TOFOLDER.ZIP", false},
                                         {"HARD.ZIP", false},
                                         {"MISSING.ZIP", false}}) {
    Result<DosEntry> entry = dos.locate("D:\\" + c.name);
    ASSERT_TRUE(entry.ok()) << c.name;
    EXPECT_EQ(is_plain_file(*entry), c.plain) << c.name;
    // The look that found it holds a plain file's identity, as the run's archive in hand takes
    // it, and nothing for anything else; a match's look, and a pinned name's, do too.
    EXPECT_EQ(entry->identity, plain_file_identity(d() / c.name)) << c.name;
    EXPECT_EQ(entry->identity.has_value(), c.plain) << c.name;
    Result<std::vector<DosEntry>> matched = dos.match("D:\\" + c.name.substr(0, 3) + "*.ZIP");
    ASSERT_TRUE(matched.ok()) << c.name;
    if (entry->exists) {
      ASSERT_EQ(matched->size(), 1u) << c.name;
      EXPECT_EQ(matched->front().identity, entry->identity) << c.name;
    }
  }
  EXPECT_TRUE(dos.locate("D:\\LINK.ZIP")->is_link);
  ASSERT_EQ(dos.pin_folder("D:\\"), DosError::None);
  EXPECT_EQ(dos.locate("D:\\PLAIN.ZIP")->identity, plain_file_identity(d() / "PLAIN.ZIP"));
  EXPECT_FALSE(dos.locate("D:\\HARD.ZIP")->identity);
}

// Names on drive D that lead out of the drives, to OUT: a symbolic link to a file, to a
// read-only file, to a folder, a dangling one, and a second (hard) name of a file.
class LinksOutOfTheDrives : public DosFileSystemTest {
 protected:
  static constexpr const char* kSymbolicLinks[] = {"TOFILE.ZIP", "TOLOCKED.ZIP", "TOFOLDER.ZIP",
                                                   "DANGLING.ZIP"};
  void SetUp() override {
    scratch.write("OUT/FILE.DAT", "outside");
    scratch.write("OUT/LOCKED.DAT", "locked");
    scratch.write("OUT/SHARED.DAT", "shared");
    ASSERT_EQ(::chmod((scratch / "OUT/LOCKED.DAT").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir((scratch / "OUT/FOLDER").c_str(), 0755), 0);
    link_to("OUT/FILE.DAT", "TOFILE.ZIP");
    link_to("OUT/LOCKED.DAT", "TOLOCKED.ZIP");
    link_to("OUT/FOLDER", "TOFOLDER.ZIP");
    link_to("OUT/NEW.DAT", "DANGLING.ZIP");
    ASSERT_EQ(::link((scratch / "OUT/SHARED.DAT").c_str(), (d() / "HARD.ZIP").c_str()), 0);
  }

  void link_to(std::string_view outside, std::string_view name_on_d) const {
    ASSERT_EQ(::symlink((scratch / outside).c_str(), (d() / name_on_d).c_str()), 0);
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  void expect_outside_as_it_was() const {
    EXPECT_EQ(scratch.read("OUT/FILE.DAT"), "outside");
    EXPECT_EQ(scratch.read("OUT/LOCKED.DAT"), "locked");
    EXPECT_EQ(scratch.read("OUT/SHARED.DAT"), "shared");
    EXPECT_EQ(mode_of(scratch / "OUT/FILE.DAT"), 0644u);
    EXPECT_EQ(mode_of(scratch / "OUT/LOCKED.DAT"), 0444u);
    EXPECT_EQ(mode_of(scratch / "OUT/SHARED.DAT"), 0644u);
    EXPECT_EQ(mode_of(scratch / "OUT/FOLDER"), 0755u);
    EXPECT_TRUE(fs::is_empty(scratch / "OUT/FOLDER"));
    EXPECT_FALSE(scratch.exists("OUT/NEW.DAT"));
  }
};

TEST_F(LinksOutOfTheDrives, NoWriteAndNoModeChangeGoesThroughThem) {
  const OpenFlags writes[] = {
      {.access = Access::Write, .create = true, .sole_name = true},
      {.access = Access::Write, .create = true, .truncate = true, .sole_name = true},
      {.access = Access::ReadWrite, .create = true, .append = true, .sole_name = true},
      {.access = Access::Read, .truncate = true, .sole_name = true},
  };
  for (const char* name : {"TOFILE.ZIP", "TOLOCKED.ZIP", "TOFOLDER.ZIP", "DANGLING.ZIP",
                           "HARD.ZIP"}) {
    Result<DosEntry> entry = dos.locate(std::string("D:\\") + name);
    ASSERT_TRUE(entry.ok()) << name;
    for (const OpenFlags& flags : writes) {
      EXPECT_EQ(dos.open(*entry, flags).error(), DosError::PathFileAccessError) << name;
    }
    EXPECT_EQ(dos.set_read_only(*entry, true), DosError::PathFileAccessError) << name;
    EXPECT_EQ(dos.set_read_only(*entry, false), DosError::PathFileAccessError) << name;
  }
  // Without `sole_name` a second name is a file like any other; a symbolic link never is.
  Result<int> shared = dos.open(*dos.locate("D:\\HARD.ZIP"), {.access = Access::Write});
  ASSERT_TRUE(shared.ok());
  ::close(*shared);
  EXPECT_EQ(dos.open(*dos.locate("D:\\TOFILE.ZIP"), {.access = Access::Write}).error(),
            DosError::PathFileAccessError);
  expect_outside_as_it_was();
  for (const char* name : kSymbolicLinks) {
    EXPECT_TRUE(fs::is_symlink(d() / name)) << name;
  }
}

TEST_F(LinksOutOfTheDrives, ReadsFollowThemAndRemovalTakesTheNameOnly) {
  Result<int> fd = dos.open(*dos.locate("D:\\TOFILE.ZIP"), {Access::Read});
  ASSERT_TRUE(fd.ok());
  char bytes[16] = {};
  EXPECT_EQ(::read(*fd, bytes, sizeof bytes), 7);
  ::close(*fd);
  EXPECT_EQ(std::string(bytes), "outside");

  for (const char* name : {"TOFILE.ZIP", "TOLOCKED.ZIP", "TOFOLDER.ZIP", "DANGLING.ZIP",
                           "HARD.ZIP"}) {
    EXPECT_EQ(dos.remove(*dos.locate(std::string("D:\\") + name)), DosError::None) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(d() / name))) << name;
  }
  expect_outside_as_it_was();
}

// The look (locate) and the change are apart in time; an uploader may put a link or a second
// name in the file's place between them.
TEST_F(LinksOutOfTheDrives, ANameSwappedAfterTheLookChangesNothingOutside) {
  for (const char* swapped_in : {"symbolic", "hard"}) {
    make("A.ZIP", "upload");
    ASSERT_EQ(::chmod((d() / "A.ZIP").c_str(), 0444), 0);
    Result<DosEntry> entry = dos.locate("D:\\A.ZIP");
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(is_plain_file(*entry));
    ASSERT_EQ(::chmod((scratch / "OUT/FILE.DAT").c_str(), 0444), 0);
    ASSERT_EQ(::unlink((d() / "A.ZIP").c_str()), 0);
    if (std::string_view(swapped_in) == "symbolic") {
      link_to("OUT/FILE.DAT", "A.ZIP");
    } else {
      ASSERT_EQ(::link((scratch / "OUT/FILE.DAT").c_str(), (d() / "A.ZIP").c_str()), 0);
    }
    EXPECT_EQ(dos.set_read_only(*entry, false), DosError::PathFileAccessError) << swapped_in;
    EXPECT_EQ(mode_of(scratch / "OUT/FILE.DAT"), 0444u) << swapped_in;
    ASSERT_EQ(::chmod((scratch / "OUT/FILE.DAT").c_str(), 0644), 0);
    EXPECT_EQ(dos.open(*entry, {.access = Access::Write, .truncate = true, .sole_name = true})
                  .error(),
              DosError::PathFileAccessError)
        << swapped_in;
    expect_outside_as_it_was();
    ASSERT_EQ(::unlink((d() / "A.ZIP").c_str()), 0);
  }
}

TEST_F(DosFileSystemTest, CacheSeesAFileCreatedBehindItsBackOnceTheFolderChanges) {
  make("old.zip");
  settle(d());
  EXPECT_FALSE(dos.locate("D:\\LATE.ZIP")->exists);
  // Small letters, so that only the folder's table can find it.
  create_behind_the_back(d() / "late.zip");
  Result<DosEntry> entry = dos.locate("D:\\LATE.ZIP");
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE(entry->exists);
  EXPECT_EQ(entry->host_path, d() / "late.zip");
}

TEST_F(DosFileSystemTest, CacheRereadsAFolderThatChangedMomentsBeforeItWasRead) {
  make("a.zip");
  struct stat before {};
  ASSERT_EQ(::stat(d().c_str(), &before), 0);
  EXPECT_FALSE(dos.locate("D:\\B.ZIP")->exists);
  // A change within the same tick of the clock leaves the folder's time as it was.
  create_behind_the_back(d() / "b.zip");
  timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, d().c_str(), times, 0), 0);
  EXPECT_TRUE(dos.locate("D:\\B.ZIP")->exists);
}

TEST_F(DosFileSystemTest, CacheReadsASettledFolderOnce) {
  for (int i = 0; i < 500; ++i) make("f" + std::to_string(i) + ".zip");
  settle(d());
  std::size_t before = dos.name_table_reads();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(dos.locate("D:\\F" + std::to_string(i) + ".ZIP")->exists);
  }
  EXPECT_EQ(listing(dos, "D:\\*.ZIP").size(), 500u);
  EXPECT_EQ(dos.name_table_reads() - before, 1u);
}

TEST_F(DosFileSystemTest, CreatesAndDeletesThroughTheLayerKeepTheTable) {
  make("keep.zip");
  settle(d());
  ASSERT_EQ(listing(dos, "D:\\*.ZIP").size(), 1u);  // the table is made here
  std::size_t before = dos.name_table_reads();
  for (int i = 0; i < 20; ++i) {
    std::string name = "D:\\Q" + std::to_string(i) + ".TXT";
    Result<int> fd = dos.open(*dos.locate(name), {.access = Access::Write, .create = true});
    ASSERT_TRUE(fd.ok());
    ::close(*fd);
    EXPECT_EQ(listing(dos, "D:\\Q*.TXT").size(), 1u);
    ASSERT_EQ(dos.remove(*dos.locate(name)), DosError::None);
    EXPECT_TRUE(listing(dos, "D:\\Q*.TXT").empty());
    EXPECT_TRUE(dos.locate("D:\\KEEP.ZIP")->exists);
  }
  EXPECT_EQ(dos.name_table_reads(), before);
}

TEST_F(DosFileSystemTest, AFolderThatJustChangedIsScannedForAPlainNameInsteadOfMadeATable) {
  make("b.zip");
  make("Case.zip");
  make("case.zip");  // a case twin: the first in byte order owns the plain name
  std::size_t before = dos.name_table_reads();
  EXPECT_EQ(dos.locate("D:\\CASE.ZIP")->host_path.filename(), "Case.zip");
  EXPECT_EQ(dos.locate("D:\\b.zip")->host_path.filename(), "b.zip");
  EXPECT_FALSE(dos.locate("D:\\NONE.ZIP")->exists);
  EXPECT_EQ(dos.name_table_reads(), before);
  // An alias still comes from the table.
  EXPECT_EQ(dos.locate("D:\\CASE~1.ZIP")->host_path.filename(), "case.zip");
  EXPECT_EQ(dos.locate("D:\\CASE.ZIP")->dos_name, "CASE.ZIP");
}

TEST_F(DosFileSystemTest, AFolderReadAgainKeepsItsTableUnlessItsVisibleEntriesChanged) {
  make("Cool upload 1.zip");
  make("Cool upload 2.zip");
  settle(d());
  // One alias is found without the folder's table, a second one makes it.
  EXPECT_EQ(dos.locate("D:\\COOL_U~2.ZIP")->host_path.filename(), "Cool upload 2.zip");
  EXPECT_EQ(dos.name_table_reads(), 0u);
  EXPECT_EQ(dos.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 1.zip");
  EXPECT_EQ(dos.name_table_reads(), 1u);
  std::size_t before = dos.name_table_reads();
  // An archiver's hidden journal comes and goes: the folder's time changes, its names do not.
  create_behind_the_back(d() / ".Cool upload 1.zip.pkzip-undo");
  EXPECT_EQ(dos.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 1.zip");
  ASSERT_EQ(::unlink((d() / ".Cool upload 1.zip.pkzip-undo").c_str()), 0);
  EXPECT_EQ(dos.locate("D:\\COOL_U~2.ZIP")->host_path.filename(), "Cool upload 2.zip");
  EXPECT_EQ(dos.name_table_reads(), before);
  // A new visible entry renumbers the aliases that follow it.
  create_behind_the_back(d() / "Cool upload 0.zip");
  EXPECT_EQ(dos.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 0.zip");
  EXPECT_EQ(dos.locate("D:\\COOL_U~3.ZIP")->host_path.filename(), "Cool upload 2.zip");
  EXPECT_EQ(dos.name_table_reads(), before + 1);
  // So does a visible entry that turns into a folder of the same name.
  ASSERT_EQ(::unlink((d() / "Cool upload 0.zip").c_str()), 0);
  ASSERT_EQ(::mkdir((d() / "Cool upload 0.zip").c_str(), 0755), 0);
  EXPECT_TRUE(dos.locate("D:\\COOL_U~1.ZIP")->is_directory);
}

TEST_F(DosFileSystemTest, PinnedNamesKeepTheirFilesWhileOthersArrive) {
  make("Cool upload 1.zip");
  make("Cool upload 2.zip");
  make("up.zip");
  ASSERT_EQ(dos.pin_folder("D:\\"), DosError::None);
  // Without the pins, the new upload would take COOL_U~1 and push the others along.
  create_behind_the_back(d() / "Cool upload 0.zip");
  make("UP.ZIP");
  EXPECT_EQ(dos.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 1.zip");
  EXPECT_EQ(dos.locate("D:\\COOL_U~2.ZIP")->host_path.filename(), "Cool upload 2.zip");
  EXPECT_EQ(dos.locate("D:\\UP.ZIP")->host_path.filename(), "up.zip");
  EXPECT_EQ(dos.locate("D:\\COOL_U~1.ZIP")->dos_name, "COOL_U~1.ZIP");
  // Names not pinned are looked up as the folder is now.
  EXPECT_EQ(dos.locate("D:\\COOL_U~3.ZIP")->host_path.filename(), "Cool upload 2.zip");
  // A pin goes with its file; the name is then looked up again.
  ASSERT_EQ(::unlink((d() / "Cool upload 1.zip").c_str()), 0);
  EXPECT_EQ(dos.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 0.zip");
  // So does the pin of a file deleted through the layer, even when a file of its host name
  // comes back.
  ASSERT_EQ(dos.remove(*dos.locate("D:\\UP.ZIP")), DosError::None);
  make("up.zip");
  EXPECT_EQ(dos.locate("D:\\UP.ZIP")->host_path.filename(), "UP.ZIP");
}

TEST_F(DosFileSystemTest, PinsFromTheEnvironmentNameFilesWithoutTheirFolderTable) {
  make("Cool upload 1.zip");
  make("Cool upload 2.zip");
  settle(d());
  std::string handed_on = pinned_names_entry({{"COOL_U~1.ZIP", d() / "Cool upload 2.zip"}});
  DosFileSystem child(DriveMap::parse(scratch.drives("CD")), scratch / "C",
                      parse_pinned_names(handed_on.substr(kPinnedNamesVariable.size() + 1)));
  // The pin wins over the folder (which gives COOL_U~1 to "Cool upload 1.zip"), and a second
  // alias lookup would have made the folder's table.
  EXPECT_EQ(child.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 2.zip");
  EXPECT_EQ(child.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 2.zip");
  EXPECT_EQ(child.locate("D:\\COOL_U~2.ZIP")->host_path.filename(), "Cool upload 2.zip");
  EXPECT_EQ(child.name_table_reads(), 0u);
  // A pin in another folder, or of a file that is not there, names nothing.
  scratch.write("C/Cool upload 2.zip", "");
  DosFileSystem elsewhere(DriveMap::parse(scratch.drives("CD")), scratch / "C",
                          {{"COOL_U~1.ZIP", scratch / "C" / "Cool upload 2.zip"},
                           {"COOL_U~2.ZIP", d() / "Cool upload 3.zip"}});
  EXPECT_EQ(elsewhere.locate("D:\\COOL_U~1.ZIP")->host_path.filename(), "Cool upload 1.zip");
  EXPECT_EQ(elsewhere.locate("D:\\COOL_U~2.ZIP")->host_path.filename(), "Cool upload 2.zip");
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST_F(DosFileSystemTest, ALineRunInTheProgramSharesItsFolderTables) {
  scratch.write("C/KEEP.TXT", "");
  settle(scratch / "C");
  ASSERT_EQ(listing(dos, "*.TXT").size(), 1u);  // the program's table of its working folder
  std::size_t before = dos.name_table_reads();
  for (int i = 0; i < 5; ++i) {
    // The copy of a stamp: made by the line, padded and removed by the program.
    DosFileSystem line = dos.for_line(scratch / "C", {});
    std::string name = "Q" + std::to_string(i) + ".TXT";
    Result<int> fd = line.open(*line.locate(name), {.access = Access::Write, .create = true});
    ASSERT_TRUE(fd.ok());
    ::close(*fd);
    EXPECT_EQ(listing(dos, "Q*.TXT"), std::vector<std::string>{name});
    ASSERT_EQ(dos.remove(*dos.locate(name)), DosError::None);
    EXPECT_TRUE(listing(line, "Q*.TXT").empty());
  }
  EXPECT_EQ(dos.name_table_reads(), before);
  // Someone else's change is seen all the same.
  create_behind_the_back(scratch / "C" / "OTHER.TXT");
  DosFileSystem later = dos.for_line(scratch / "C", {});
  EXPECT_EQ(listing(later, "*.TXT").size(), 2u);
  // A line in another folder names its files there, pins its own names, and leaves the
  // program's pins as they were.
  scratch.write("C/SUB/A.TXT", "");
  DosFileSystem sub = dos.for_line(scratch / "C" / "SUB", {{"PINNED.ZIP", d() / "a.zip"}});
  EXPECT_EQ(sub.locate("A.TXT")->host_path, scratch / "C" / "SUB" / "A.TXT");
  EXPECT_TRUE(sub.is_pinned(d() / "a.zip"));
  EXPECT_FALSE(dos.is_pinned(d() / "a.zip"));
  EXPECT_TRUE(sub.handed_over().empty());
  // The archive in hand goes over to a line run here as to a started one: pkzip acts on that
  // file or on none, with the board's key.
  host::PinnedName held{"HELD.ZIP", d() / "held.zip", host::FileIdentity{1, 2, 3},
                        scratch / "C" / ".tulvexa-key"};
  DosFileSystem here = dos.for_line(scratch / "C", {held});
  EXPECT_EQ(here.handed_over(), std::vector<host::PinnedName>{held});
  EXPECT_TRUE(dos.handed_over().empty());
}

TEST(DosFileSystemFolders, FoldersOnTheWayAreFoundAsTheirNamesSay) {
  ScratchFolder scratch;
  scratch.write("D/UP/IN/A.ZIP", "");
  scratch.write("D/lower/A.ZIP", "");
  scratch.write("D/Long folder name/A.ZIP", "");
  scratch.write("D/FILE/A.ZIP", "");
  fs::remove_all(scratch / "D" / "FILE");
  scratch.write("D/FILE", "");  // a file where a folder is named
  fs::create_directory_symlink(scratch / "D" / "UP", scratch / "D" / "LINK");
  std::string drives = scratch.drives("CD") + ";E=" + (scratch / "GONE").string();
  struct Case {
    const char* name;
    DosError error;
    const char* host;  // below D, when found
  };
  const Case cases[] = {
      {"D:\\UP\\IN\\A.ZIP", DosError::None, "UP/IN/A.ZIP"},
      {"D:\\up\\in\\a.zip", DosError::None, "UP/IN/A.ZIP"},
      {"D:\\LOWER\\A.ZIP", DosError::None, "lower/A.ZIP"},
      {"D:\\LONG_F~1\\A.ZIP", DosError::None, "Long folder name/A.ZIP"},
      {"D:\\LINK\\IN\\A.ZIP", DosError::None, "LINK/IN/A.ZIP"},
      {"D:\\UP\\NONE\\A.ZIP", DosError::PathNotFound, nullptr},
      {"D:\\FILE\\A.ZIP", DosError::PathNotFound, nullptr},
      {"D:\\UP\\IN\\..\\..\\LOWER\\A.ZIP", DosError::None, "lower/A.ZIP"},
      {"E:\\UP\\A.ZIP", DosError::DeviceUnavailable, nullptr},
      {"E:\\A.ZIP", DosError::DeviceUnavailable, nullptr},
      {"E:\\..\\A.ZIP", DosError::DeviceUnavailable, nullptr},
      {"D:\\..\\A.ZIP", DosError::BadFileName, nullptr},
  };
  for (bool warm : {false, true}) {
    // Each case with the folders' tables not made yet, then with every one made.
    DosFileSystem dos{DriveMap::parse(drives), scratch / "C"};
    if (warm) {
      for (const char* folder : {"D:\\", "D:\\UP", "D:\\UP\\IN", "D:\\LOWER", "D:\\LONG_F~1"}) {
        (void)dos.match(std::string(folder) + "\\*.*");
      }
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (warm ? " (tables made)" : ""));
      Result<DosEntry> entry = dos.locate(c.name);
      if (c.error != DosError::None) {
        EXPECT_EQ(entry.error(), c.error);
        continue;
      }
      ASSERT_TRUE(entry.ok()) << static_cast<int>(entry.error());
      EXPECT_TRUE(entry->exists);
      EXPECT_EQ(entry->host_path, scratch / "D" / c.host);
      EXPECT_EQ(entry->dos_name, "A.ZIP");
    }
  }
}

}  // namespace
}  // namespace host

namespace host {
namespace {

bool kernel_clock_file_system(const fs::path& folder) {
  struct statfs info {};
  if (statfs(folder.c_str(), &info) != 0) return false;
  auto type = static_cast<unsigned long>(info.f_type);
  return type == 0xEF53 || type == 0x58465342 || type == 0x9123683E || type == 0x01021994;
}

TEST_F(DosFileSystemTest, AWorkingFolderIsReadOnceForTheFreeNamesARunAsksMakesAndRemoves) {
  fs::path c = scratch / "C";
  if (!kernel_clock_file_system(c)) GTEST_SKIP() << "the scratch folder's clock is coarse";
  for (int i = 0; i < 50; ++i) scratch.write("C/F" + std::to_string(i) + ".TXT", "");
  // The run changed its folder a second ago (its journal, its listing).
  timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, c.c_str(), times, 0), 0);
  for (int i = 0; i < 20; ++i) {
    std::string name = "Q" + std::to_string(i) + ".TXT";
    // Free, as a copy's random name must be; then made by a line and removed by the program.
    Result<DosEntry> free = dos.locate(name);
    ASSERT_TRUE(free.ok());
    ASSERT_FALSE(free->exists);
    DosFileSystem line = dos.for_line(c, {});
    Result<int> fd = line.open(*line.locate(name), {.access = Access::Write, .create = true});
    ASSERT_TRUE(fd.ok());
    ::close(*fd);
    EXPECT_TRUE(dos.locate(name)->exists);
    ASSERT_EQ(dos.remove(*dos.locate(name)), DosError::None);
  }
  EXPECT_EQ(dos.name_table_reads(), 1u);
  EXPECT_EQ(listing(dos, "*.TXT").size(), 50u);
}

}  // namespace
}  // namespace host
