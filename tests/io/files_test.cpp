// Byte-access and text files over scratch drives: positions, opens and their fallbacks,
// deletes with patterns, and reading items from files.
#include "io/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/items.h"
#include "io/run_error.h"
#include "support/run_error_of.h"
#include "support/scratch_folder.h"

using io::ByteFile;
using io::Files;
using io::TextFile;
using io::kMaxItemLength;

namespace {

namespace fs = std::filesystem;
using host::DosError;

// Runs the file layer on a scratch folder of the host that serves as DOS drives, and compares what
// its calls return or raise with the bytes the host then holds. The fixture builds a DOS file
// system over the scratch drives, with C as its working folder, and one Files on top, which hands
// out the byte and text handles. Tests prepare files on D directly, act through DOS names, and
// look at the host again afterwards. Failures arrive as exceptions, which error_of turns into a
// DosError. Each test gets a new fixture, so no open handle passes to the next.
class FilesTest : public ::testing::Test {
 protected:
  // The order of these members matters: dos is built from paths in scratch and files is built on
  // dos, so each has to exist before the next, and they go away in reverse.
  ScratchFolder scratch;
  host::DosFileSystem dos{host::DriveMap::parse(scratch.drives("CD")), scratch / "C"};
  Files files{dos};

  fs::path d() const { return scratch / "D"; }
  // Writes through the host and not through Files, so the code under test has no part in preparing
  // its own input.
  void make(std::string_view name_on_d, std::string_view bytes = "") const {
    scratch.write("D/" + std::string(name_on_d), bytes);
  }
  std::string on_d(std::string_view name) const { return scratch.read("D/" + std::string(name)); }
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on already
  // marked as failed.
  void read_only(std::string_view name_on_d) const {
    ASSERT_EQ(::chmod((d() / name_on_d).c_str(), 0444), 0);
  }
};

// Nothing is written before the close, so it is the open itself that has to create the file.
TEST_F(FilesTest, OpeningAMissingFileLeavesItEmptyBehind) {
  ByteFile file = files.open_byte_access("D:\\Q7ZK03LB.TXT");
  EXPECT_EQ(file.size(), 0);
  file.close();
  EXPECT_TRUE(scratch.exists("D/Q7ZK03LB.TXT"));
  EXPECT_EQ(on_d("Q7ZK03LB.TXT"), "");
}

TEST_F(FilesTest, ReadsBytesAtOneBasedPositions) {
  make("TAIL.ZIP", "abc");
  ByteFile file = files.open_byte_access("D:\\TAIL.ZIP");
  struct Read {
    int64_t position;
    uint8_t byte;
  };
  // Positions 1 to 3 are the three bytes. Position 4, the first past the end, and 1000 read as 0
  // instead of raising an error.
  for (Read r : {Read{1, 'a'}, Read{2, 'b'}, Read{3, 'c'}, Read{4, 0}, Read{1000, 0}}) {
    EXPECT_EQ(file.read_at(r.position), r.byte) << r.position;
  }
  for (int64_t position : {0, -1}) {
    EXPECT_EQ(error_of([&] { file.read_at(position); }), DosError::BadRecordNumber) << position;
    EXPECT_EQ(error_of([&] { file.write_at(position, 'x'); }), DosError::BadRecordNumber);
  }
  // Neither the reads past the end nor the refused writes may have made the file longer.
  EXPECT_EQ(file.size(), 3);
}

TEST_F(FilesTest, WritesReplaceAppendAndExtend) {
  make("COPY.TXT", std::string(100, 'p'));
  ByteFile file = files.open_byte_access("D:\\COPY.TXT");
  // Position 100 is the last of the 100 bytes, so this replaces a 'p' and the size stays.
  file.write_at(100, 0);
  EXPECT_EQ(file.size(), 100);
  EXPECT_EQ(on_d("COPY.TXT"), std::string(99, 'p') + '\0');  // nothing kept back in a buffer
  // Each write lands just past the current end, 101 on a size of 100, so the file grows by one
  // byte a time.
  for (int64_t p = 101; p <= 110; ++p) file.write_at(p, 0);
  EXPECT_EQ(file.size(), 110);
  file.write_at(200, 'z');  // further out: the file grows to it, the gap reads as zeros
  EXPECT_EQ(file.size(), 200);
  EXPECT_EQ(file.read_at(150), 0);
  EXPECT_EQ(file.read_at(200), 'z');
  // The bytes go to 199, 200 and 201: two replace, the third appends, and the size goes from 200
  // to 201.
  file.write_at(199, "yz!");  // several bytes at once: over the end and past it
  EXPECT_EQ(file.size(), 201);
  EXPECT_EQ(file.read_at(199, 3), "yz!");
  // 202 is one past the end, yet an empty write there must not stretch the file.
  file.write_at(202, "");
  EXPECT_EQ(file.size(), 201);
}

TEST_F(FilesTest, AReadOnlyFileOpensForReadingAndRefusesItsFirstWrite) {
  make("REF.ZIP", "stamp");
  read_only("REF.ZIP");
  // Both kinds of open have to succeed without write permission; the refusal only comes with the
  // first write.
  for (bool existing : {false, true}) {
    ByteFile file = existing ? files.open_existing("D:\\REF.ZIP")
                             : files.open_byte_access("D:\\REF.ZIP");
    EXPECT_EQ(file.size(), 5);
    EXPECT_EQ(file.read_at(1), 's');
    EXPECT_EQ(error_of([&] { file.write_at(1, 'X'); }), DosError::PathFileAccessError);
    file.close();
  }
  EXPECT_EQ(on_d("REF.ZIP"), "stamp");
}

// Shared by the tables of the open and the delete tests: a DOS name and the error that using it
// must raise.
struct OpenError {
  std::string name;
  DosError error;
};

TEST_F(FilesTest, OpenErrors) {
  fs::create_directory(d() / "SUB");
  const std::vector<OpenError> cases = {
      {"", DosError::BadFileNameOrNumber},
      {"Q7ZK03LB..TX", DosError::BadFileName},
      {"D:\\*.ZIP", DosError::BadFileName},
      {"D:\\A\"B.ZIP", DosError::BadFileName},
      {"Z:\\X.ZIP", DosError::DeviceUnavailable},
      {"D:\\NOWHERE\\X.ZIP", DosError::PathNotFound},
      {"D:\\SUB", DosError::PathFileAccessError},
  };
  // One name, one error through all three opens. A missing file in an existing folder is not in
  // the table because there the opens differ: one creates it, the others raise FileNotFound.
  for (const OpenError& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { files.open_byte_access(c.name); }), c.error);
    EXPECT_EQ(error_of([&] { files.open_existing(c.name); }), c.error);
    EXPECT_EQ(error_of([&] { files.open_for_reading(c.name); }), c.error);
  }
  // This name has no drive, so it would land in the working folder on C. A refused open must not
  // have created it there.
  EXPECT_FALSE(scratch.exists("C/Q7ZK03LB..TX"));
}

TEST_F(FilesTest, OpeningAnExistingFileNeverCreatesOne) {
  EXPECT_EQ(error_of([&] { files.open_existing("D:\\REF.ZIP"); }), DosError::FileNotFound);
  EXPECT_EQ(error_of([&] { files.open_for_reading("D:\\LIST.TXT"); }), DosError::FileNotFound);
  // An open that created the file and then raised FileNotFound would pass the two checks above, so
  // the folder itself is looked at.
  EXPECT_TRUE(fs::is_empty(d()));
}

TEST_F(FilesTest, OpenExistingCanWrite) {
  make("Q7ZK03LB.TXT", "ad");
  ByteFile copy = files.open_existing("D:\\Q7ZK03LB.TXT");
  // The size is 2, so this replaces the 'd' at position 2; the next write goes to position 3, one
  // past the end.
  copy.write_at(copy.size(), 0);
  copy.write_at(copy.size() + 1, 0);
  EXPECT_EQ(on_d("Q7ZK03LB.TXT"), std::string("a\0\0", 3));
}

TEST_F(FilesTest, NoHandleLeftIsTooManyFiles) {
  make("A.TXT", "a");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit goes down, so the process may put it back without special rights.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  DosError error = error_of([&] {
    // The returned handles are dropped at once and the limit is still reached: a file stays open
    // in files until it is closed explicitly. 100 opens are more than 64 descriptors allow.
    for (int i = 0; i < 100; ++i) files.open_existing("D:\\A.TXT");
  });
  files.close_all();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(error, DosError::TooManyFiles);
}

TEST_F(FilesTest, DiskFullClosesTheFile) {
  make("BIG.TXT", "x");
  ByteFile file = files.open_byte_access("D:\\BIG.TXT");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 4096;
  // A write past RLIMIT_FSIZE sends SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error instead, so this has to come before the limit is set.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  DosError error = error_of([&] { file.write_at(10000, 'x'); });
  // Several bytes that fill the file up to the limit: what fits is written, then disk full.
  make("BIGGER.TXT", "x");
  ByteFile bigger = files.open_byte_access("D:\\BIGGER.TXT");
  // Position 4090 has 4089 bytes before it, so seven of the 100 fit below the limit of 4096 and
  // the rest fail.
  DosError partly = error_of([&] { bigger.write_at(4090, std::string(100, 'y')); });
  // The limit holds for the whole process, so it goes back before the checks, whose own output may
  // be going to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, DosError::DiskFull);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(partly, DosError::DiskFull);
  EXPECT_FALSE(bigger.is_open());
  // The seven bytes that fitted stay in the file; the error does not undo them.
  EXPECT_EQ(on_d("BIGGER.TXT").size(), 4096u);
}

TEST_F(FilesTest, HandlesOfClosedFiles) {
  make("A.TXT", "a");
  ByteFile first = files.open_existing("D:\\A.TXT");
  first.close();
  first.close();  // closing a closed file does nothing
  EXPECT_FALSE(first.is_open());
  ByteFile second = files.open_existing("D:\\A.TXT");
  // The old handle does not reach the file opened after it.
  EXPECT_EQ(error_of([&] { first.read_at(1); }), DosError::BadFileNameOrNumber);
  // A handle made without an open fails in the same way as a closed one.
  EXPECT_EQ(error_of([&] { ByteFile().size(); }), DosError::BadFileNameOrNumber);
  TextFile text = files.open_for_reading("D:\\A.TXT");
  // Closes byte and text files alike, and the handles still held here have to notice it.
  files.close_all();
  EXPECT_FALSE(second.is_open());
  EXPECT_FALSE(text.is_open());
  EXPECT_EQ(error_of([&] { text.read_item(); }), DosError::BadFileNameOrNumber);
}

TEST_F(FilesTest, DeletesEveryMatchOfAPattern) {
  make("A.TMP");
  make("b.tmp");
  make("KEEP.ZIP");
  make(".hidden.tmp");
  fs::create_directory(d() / "DIR.TMP");
  // Case does not matter to the pattern, so both A.TMP and b.tmp go, while the dot file and the
  // folder stay although their endings match too.
  files.remove("D:\\*.TMP");
  EXPECT_FALSE(scratch.exists("D/A.TMP"));
  EXPECT_FALSE(scratch.exists("D/b.tmp"));
  EXPECT_TRUE(scratch.exists("D/KEEP.ZIP"));
  EXPECT_TRUE(scratch.exists("D/.hidden.tmp"));
  EXPECT_TRUE(fs::is_directory(d() / "DIR.TMP"));
}

TEST_F(FilesTest, DeleteErrors) {
  make("KEEP.ZIP");
  fs::create_directory(d() / "SUB");
  // A name that breaks the rules and a missing drive have errors of their own; whatever else finds
  // nothing to delete is FileNotFound, be it pattern, plain name or device.
  const std::vector<OpenError> cases = {
      {"D:\\MISSING.TMP", DosError::FileNotFound},
      {"D:\\*.TMP", DosError::FileNotFound},
      {"D:\\NOWHERE\\X.TMP", DosError::FileNotFound},  // not 76: no match at all
      {"D:\\SUB", DosError::FileNotFound},              // folders never match
      {"NUL", DosError::FileNotFound},
      {"D:\\A..B", DosError::BadFileName},
      {"Z:\\X.TMP", DosError::DeviceUnavailable},
  };
  for (const OpenError& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { files.remove(c.name); }), c.error);
  }
  EXPECT_TRUE(scratch.exists("D/KEEP.ZIP"));
}

TEST_F(FilesTest, DeletingAFileHeldOpenIsRefusedUnderAnyName) {
  make("OPEN.TMP", "x");
  // A hard link gives the same file a second name, so comparing names would miss that it is open;
  // the refusal has to go by the file itself.
  ASSERT_EQ(::link((d() / "OPEN.TMP").c_str(), (d() / "LINK.TMP").c_str()), 0);
  ByteFile open = files.open_existing("D:\\OPEN.TMP");
  EXPECT_EQ(error_of([&] { files.remove("D:\\LINK.TMP"); }), DosError::FileAlreadyOpen);
  EXPECT_EQ(error_of([&] { files.remove("D:\\OPEN.TMP"); }), DosError::FileAlreadyOpen);
  open.close();
  files.remove("D:\\*.TMP");
  EXPECT_FALSE(scratch.exists("D/OPEN.TMP"));
}

TEST_F(FilesTest, ReadOnlyFileIsNotDeletedButEarlierMatchesStayDeleted) {
  make("A.TMP");
  make("B.TMP");
  make("C.TMP");
  read_only("B.TMP");
  // A goes, B raises the error and C is not reached, so matches are taken in name order and the
  // first refusal ends the delete.
  EXPECT_EQ(error_of([&] { files.remove("D:\\*.TMP"); }), DosError::PathFileAccessError);
  EXPECT_FALSE(scratch.exists("D/A.TMP"));
  EXPECT_TRUE(scratch.exists("D/B.TMP"));
  EXPECT_TRUE(scratch.exists("D/C.TMP"));
}

// Asks at_end before each read because read_item raises an error once the data is used up. This
// suits files that end with their last item; if only spaces are left, the read still raises.
std::vector<std::string> read_all(TextFile& file) {
  std::vector<std::string> items;
  while (!file.at_end()) items.push_back(file.read_item());
  return items;
}

TEST_F(FilesTest, TextFileOfCrLfLinesEndsAfterTheLastName) {
  make("DIR.$$$", "ONE.ZIP\r\nTWO.ZIP\r\n");
  TextFile list = files.open_for_reading("D:\\DIR.$$$");
  EXPECT_EQ(read_all(list), (std::vector<std::string>{"ONE.ZIP", "TWO.ZIP"}));
  EXPECT_TRUE(list.at_end());
  EXPECT_EQ(error_of([&] { list.read_item(); }), DosError::InputPastEndOfFile);
}

TEST_F(FilesTest, TextFileDataEndsAtTheFirstCtrlZ) {
  // The literal is split because a hex escape takes in every hex digit after it, and the C of the
  // path is one.
  make("TULVEXA.CNF", "C:\\REF.ZIP\r\nC:\\AD.TXT\r\n\x1A" "C:\\NEVER.TXT\r\n");
  TextFile config = files.open_for_reading("D:\\TULVEXA.CNF");
  EXPECT_EQ(config.read_item(), "C:\\REF.ZIP");
  EXPECT_FALSE(config.at_end());
  EXPECT_EQ(config.read_item(), "C:\\AD.TXT");
  EXPECT_TRUE(config.at_end());
  EXPECT_EQ(error_of([&] { config.read_item(); }), DosError::InputPastEndOfFile);
  // A Ctrl-Z inside an item ends it as the end of the data would.
  make("CUT.TXT", "AB\x1A" "CD");
  TextFile cut = files.open_for_reading("D:\\CUT.TXT");
  EXPECT_EQ(cut.read_item(), "AB");
  EXPECT_TRUE(cut.at_end());
}

TEST_F(FilesTest, TextFileWithOnlySpacesLeftIsNotAtItsEnd) {
  make("TULVEXA.CNF", "C:\\ADS\\PROMO.TXT , EXTRA\r\n   ");
  TextFile config = files.open_for_reading("D:\\TULVEXA.CNF");
  EXPECT_EQ(config.read_item(), "C:\\ADS\\PROMO.TXT");
  EXPECT_EQ(config.read_item(), "EXTRA");
  // at_end asks whether bytes are left, not whether an item is: the three spaces make it false,
  // and the read then finds nothing to return.
  EXPECT_FALSE(config.at_end());
  EXPECT_EQ(error_of([&] { config.read_item(); }), DosError::InputPastEndOfFile);
}

TEST_F(FilesTest, TextFileItemOverTheLimit) {
  make("LONG.TXT", std::string(kMaxItemLength + 1, 'x'));
  TextFile file = files.open_for_reading("D:\\LONG.TXT");
  EXPECT_EQ(error_of([&] { file.read_item(); }), DosError::IllegalFunctionCall);
}

TEST_F(FilesTest, LongListFileReadsInOrder) {
  std::string list;
  std::vector<std::string> names;
  // The list comes to about 229,000 bytes, so a reader that works in blocks has to carry names
  // over from one block to the next.
  for (int i = 0; i < 20000; ++i) {
    names.push_back("U" + std::to_string(i) + ".ZIP");
    list += names.back() + "\r\n";
  }
  make("DIR.$$$", list);
  TextFile file = files.open_for_reading("D:\\DIR.$$$");
  EXPECT_EQ(read_all(file), names);
}

TEST_F(FilesTest, NulIsAnEmptyFileAndTakesWrites) {
  ByteFile nul = files.open_byte_access("NUL");
  nul.write_at(1, 'x');
  EXPECT_EQ(nul.size(), 0);
  // NUL is the device even with a drive and an extension, so this open does not fail although D
  // holds no such file.
  TextFile text = files.open_for_reading("D:\\NUL.TXT");
  EXPECT_TRUE(text.at_end());
}

}  // namespace
