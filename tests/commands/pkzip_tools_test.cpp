// Archives as Info-ZIP zip, Python's zipfile and 7-Zip write them, made here in many shapes:
// pkzip adds a member, sets the comment and takes the member back, and after each step all three
// tools test the archive and find its members.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkzip/updating/in_place_update.h"
#include "pkzip_test_support.h"
#include "support/scratch_folder.h"

namespace pkzip {
namespace {

using namespace pkzip::testing;

// Sends archives built by outside programs through update_archive and lets those programs judge
// the result. The first test takes shell commands from a table and makes three updates to each
// archive; the others build one special layout and change that. raw_members gives the members
// before and after, so bytes that should stay can be compared apart from their offsets. The
// fixture carries libzip_reads_ into all_tools_read; where libzip may refuse the tool's own
// archive, it is set after the archive is made and before the first check.
constexpr time_t kOldDate = 946684800;  // 2000-01-01
// 21 bytes with escape codes, CR LF and bytes above 0x7F, so a change of encoding or of line ends
// would show. It holds no NUL, at which a std::string made from a plain literal would stop.
const std::string kComment = "\x1b[1;33m\xc9\xcd\xbb\r\n\xc8\xcd\xbc\x1b[0m\r\n";
// The Python checks below spell out these same bytes, so a change here has to be made there too.
const std::string kPublicity = "Downloaded from TULVEXA BBS.\r\n";

// Gives the first of the two program names that the shell finds, or an empty string when neither
// is installed; callers take empty to mean that the 7-Zip parts are left out.
std::string seven_zip() {
  for (const char* name : {"7zz", "7z"}) {
    if (have_tool(name)) return name;
  }
  return {};
}

struct ToolCase {
  const char* what;
  const char* tool;     // "zip", "python3" or "7z": skipped where it is missing
  const char* command;  // run in a folder holding a.txt, b.bin, sub/c.txt; makes FILE.ZIP
};

// Python writes from a script; `open(..., "w")` on a stream that cannot seek gives data
// descriptors, force_zip64 gives ZIP64 fields.
#define PY(code) "python3 -c 'import zipfile, io, sys\n" code "'"

// The PY rows end up inside single quotes in the shell, so the Python code must hold none and
// writes its strings with double quotes. $SEVENZIP is set by the test just ahead of the command,
// since the program has two possible names.
const ToolCase kTools[] = {
    {"zip, deflated", "zip", "zip -q -X FILE.ZIP a.txt b.bin"},
    {"zip, stored", "zip", "zip -q -X -0 FILE.ZIP a.txt b.bin"},
    {"zip, folders", "zip", "zip -q -r FILE.ZIP a.txt sub"},
    {"zip, a comment", "zip",
     "zip -q -X FILE.ZIP a.txt && echo 'their words' | zip -q -z FILE.ZIP"},
    {"zip, ZIP64 forced", "zip", "zip -q -X -fz FILE.ZIP a.txt b.bin"},
    {"zip, data descriptors", "zip", "zip -q -X -fd FILE.ZIP a.txt b.bin"},
    {"zip, streamed input", "zip", "zip -q -X FILE.ZIP - < a.txt"},
    {"zip, streamed output", "zip", "zip -q - a.txt b.bin | cat > FILE.ZIP"},
    {"zip, streamed both ways", "zip", "cat a.txt | zip -q - - | cat > FILE.ZIP"},
    {"python, deflated", "python3",
     PY("z = zipfile.ZipFile(\"FILE.ZIP\", \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.write(\"a.txt\"); z.write(\"b.bin\"); z.close()")},
    {"python, stored with folders", "python3",
     PY("z = zipfile.ZipFile(\"FILE.ZIP\", \"w\")\n"
        "z.write(\"sub\"); z.write(\"sub/c.txt\"); z.write(\"a.txt\"); z.close()")},
    {"python, empty", "python3", PY("zipfile.ZipFile(\"FILE.ZIP\", \"w\").close()")},
    {"python, empty with a comment", "python3",
     PY("z = zipfile.ZipFile(\"FILE.ZIP\", \"w\"); z.comment = b\"nothing\"; z.close()")},
    {"python, a comment", "python3",
     PY("z = zipfile.ZipFile(\"FILE.ZIP\", \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.write(\"a.txt\"); z.comment = b\"their words\"; z.close()")},
    {"python, ZIP64 forced", "python3",
     PY("z = zipfile.ZipFile(\"FILE.ZIP\", \"w\", zipfile.ZIP_DEFLATED)\n"
        "w = z.open(\"a.txt\", \"w\", force_zip64=True); w.write(open(\"a.txt\", \"rb\").read())\n"
        "w.close(); z.write(\"b.bin\"); z.close()")},
    {"python, data descriptors", "python3",
     PY("class S(io.RawIOBase):\n"
        "  def __init__(s, f): s.f = f\n"
        "  def writable(s): return True\n"
        "  def write(s, b): return s.f.write(b)\n"
        "f = open(\"FILE.ZIP\", \"wb\")\n"
        "z = zipfile.ZipFile(S(f), \"w\", zipfile.ZIP_DEFLATED)\n"
        "z.writestr(\"a.txt\", open(\"a.txt\", \"rb\").read()); z.write(\"b.bin\"); z.close()")},
    {"7-Zip, deflated", "7z", "$SEVENZIP a -tzip -bd FILE.ZIP a.txt b.bin"},
    {"7-Zip, stored", "7z", "$SEVENZIP a -tzip -mx0 -bd FILE.ZIP a.txt b.bin"},
    {"7-Zip, folders", "7z", "$SEVENZIP a -tzip -bd FILE.ZIP a.txt sub"},
    {"7-Zip, streamed", "7z", "$SEVENZIP a -tzip -bd -sia.txt FILE.ZIP < a.txt"},
};

class MadeByTools : public ::testing::Test {
 protected:
  // Every tool present tests the archive; Python also reads every member's data.
  void all_tools_read(const fs::path& archive, const std::string& where) {
    // The tools run inside the archive's own folder, so its bare name is enough for them. That
    // name goes unquoted into the commands and must hold no spaces.
    fs::path folder = archive.parent_path();
    std::string name = archive.filename().string();
    // unzip says no to an archive without members ("zipfile is empty").
    auto members = raw_members(archive);
    // ASSERT returns from this helper alone, not from the test that called it. It has to come
    // before the next condition, which looks into members.
    ASSERT_TRUE(members.has_value()) << where << ": pkzip refuses it";
    if (have_tool("unzip") && !members->empty()) {
      EXPECT_TRUE(shell(folder, "unzip -tq " + name)) << where;
    }
    if (!seven_zip_.empty()) {
      EXPECT_TRUE(shell(folder, seven_zip_ + " t -bd " + name)) << where;
    }
    // testzip gives None when the members' data is sound, else the name of the first bad one.
    // sys.exit turns False into status 0 and True into 1, so shell is true for a sound archive.
    EXPECT_TRUE(shell(folder, "python3 -c 'import zipfile, sys\n"
                              "z = zipfile.ZipFile(\"" +
                                  name + "\")\nsys.exit(z.testzip() is not None)'"))
        << where;
    // libzip's consistency checks refuse some of those tools' archives (the local sizes that
    // zip -fd leaves): it must read pkzip's wherever it read the tool's.
    if (libzip_reads_) {
      LibzipView view = libzip_view(archive);
      // The message is put together only when the check fails, and then error holds a value; on
      // success the empty optional is not read.
      EXPECT_FALSE(view.error.has_value()) << where << ": " << *view.error;
    }
  }

  // Whether libzip opened the archive as the tool left it. It starts true, so a test that does not
  // measure it, as the one with 65,535 members, demands that libzip read the result.
  bool libzip_reads_ = true;

  std::string seven_zip_ = seven_zip();
  PosixFileWriter writer_;
};

TEST_F(MadeByTools, AreStampedAndTakenBackAndEveryToolReadsThem) {
  for (const ToolCase& c : kTools) {
    SCOPED_TRACE(c.what);
    std::string tool = c.tool;
    // Here "7z" is a label for either program name, so it is looked up in seven_zip_ and not on
    // the path. A missing tool passes over its row alone; skipping the test would drop the
    // remaining rows as well.
    if (tool == "7z" ? seven_zip_.empty() : !have_tool(tool)) continue;
    // A new folder for each row: zip and 7-Zip add to a FILE.ZIP that already exists, so a shared
    // one would mix the shapes.
    ScratchFolder scratch;
    put(scratch / "a.txt", std::string(3000, 'a') + "\r\n");
    std::string noise;
    // Bytes that are the same on each run: 0, 138, 25 and so on, with values up to 250, NUL among
    // them. 251 is prime, so the pattern repeats only after 251 bytes.
    for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
    put(scratch / "b.bin", noise);
    fs::create_directories(scratch / "sub");
    put(scratch / "sub/c.txt", "c");
    // The assignment and the command share one shell, so $SEVENZIP is known to the command.
    // Without 7-Zip the variable is empty, which does no harm to the rows of other tools.
    ASSERT_TRUE(shell(scratch.path(), "SEVENZIP=" + seven_zip_ + "; " + c.command));
    fs::path archive = scratch / "FILE.ZIP";
    set_mtime(archive, kOldDate);
    std::string original = slurp(archive);
    auto before = raw_members(archive);
    ASSERT_TRUE(before.has_value()) << "pkzip refuses it";
    // Measured anew for this row before the first all_tools_read; otherwise the answer for the row
    // before it would still stand.
    libzip_reads_ = !libzip_view(archive).error.has_value();
    all_tools_read(archive, "as made");

    Update add;
    add.keep_date = true;
    add.members.push_back(member_of(scratch.path(), "Q7ZK03LB.TXT", kPublicity));
    auto added = update_archive(writer_, archive, add);
    ASSERT_TRUE(added.ok()) << added.failure().message;
    all_tools_read(archive, "added");

    Update comment;
    comment.keep_date = true;
    comment.comment = kComment;
    auto commented = update_archive(writer_, archive, comment);
    ASSERT_TRUE(commented.ok()) << commented.failure().message;
    all_tools_read(archive, "commented");
    // Two levels of escapes: \n in the C++ text is a real line break between Python statements,
    // while \\r\\n reaches Python as backslash sequences that it turns into CR LF itself. The exit
    // status is 1 when the member's bytes differ.
    EXPECT_TRUE(shell(scratch.path(), PY("z = zipfile.ZipFile(\"FILE.ZIP\")\n"
                                         "sys.exit(z.read(\"Q7ZK03LB.TXT\") != "
                                         "b\"Downloaded from TULVEXA BBS.\\r\\n\")")));

    Update take_back;
    take_back.keep_date = true;
    take_back.deletions = {"Q7ZK03LB.TXT"};
    auto deleted = update_archive(writer_, archive, take_back);
    ASSERT_TRUE(deleted.ok()) << deleted.failure().message;
    all_tools_read(archive, "taken back");
    // The whole file cannot match the original, because the new comment stays. The members can:
    // their central headers, with the offset blanked, and their local records are compared byte
    // for byte.
    EXPECT_EQ(raw_members(archive), before);
    // The archive comment is the last thing in a ZIP file, so the final 21 bytes show that it
    // outlived the deletion.
    EXPECT_EQ(slurp(archive).substr(slurp(archive).size() - kComment.size()), kComment);
    EXPECT_EQ(mtime_of(archive).tv_sec, kOldDate);
    EXPECT_FALSE(fs::exists(journal_path(archive)));
  }
}

TEST_F(MadeByTools, SixtyFiveThousandFiveHundredThirtyFiveMembersWithoutZip64Records) {
  // Python (as Info-ZIP zip) writes counts of 0xFFFF and no ZIP64 records for exactly that many
  // members; one more member then needs the ZIP64 records.
  ScratchFolder scratch;
  // Empty members named 00000 to 65534.
  ASSERT_TRUE(shell(scratch.path(),
                    PY("z = zipfile.ZipFile(\"FILE.ZIP\", \"w\")\n"
                       "for i in range(65535): z.writestr(\"%05d\" % i, b\"\")\n"
                       "z.close()")));
  fs::path archive = scratch / "FILE.ZIP";
  std::string original = slurp(archive);
  // Without a comment the end record is the last 22 bytes. Its two 16-bit counts start 8 bytes in,
  // at size - 14, and a ZIP64 locator of 20 bytes would stand right before it, at size - 42. These
  // checks make sure that the archive has the layout this test is about.
  ASSERT_EQ(original.substr(original.size() - 22, 4), "PK\x05\x06");
  ASSERT_EQ(original.substr(original.size() - 14, 4), "\xff\xff\xff\xff");
  ASSERT_NE(original.substr(original.size() - 42, 4), "PK\x06\x07");

  Update comment;
  comment.comment = kComment;
  auto commented = update_archive(writer_, archive, comment);
  ASSERT_TRUE(commented.ok()) << commented.failure().message;

  Update add;
  add.members.push_back(member_of(scratch.path(), "Q7ZK03LB.TXT", kPublicity));
  auto added = update_archive(writer_, archive, add);
  ASSERT_TRUE(added.ok()) << added.failure().message;
  std::string check = PY("z = zipfile.ZipFile(\"FILE.ZIP\")\n"
                         "sys.exit(not (len(z.infolist()) == 65536 and "
                         "z.read(\"Q7ZK03LB.TXT\") == b\"Downloaded from TULVEXA BBS.\\r\\n\" and "
                         "z.comment.startswith(b\"\\x1b[1;33m\")))");
  EXPECT_TRUE(shell(scratch.path(), check));
  {
    host::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    auto read = read_archive(fd.get(), fs::file_size(archive));
    ASSERT_TRUE(read.ok()) << read.failure().message;
    EXPECT_TRUE(read->end.zip64);
    EXPECT_EQ(read->end.entry_count, 65536u);
  }
  all_tools_read(archive, "65,536 members");

  Update take_back;
  // 65,536 members less two are 65,534, a count that fits the 16-bit field again and is not
  // 0xFFFF. Taking out 00000, the first member, also leaves a gap ahead of the others.
  take_back.deletions = {"Q7ZK03LB.TXT", "00000"};
  auto deleted = update_archive(writer_, archive, take_back);
  ASSERT_TRUE(deleted.ok()) << deleted.failure().message;
  EXPECT_TRUE(shell(scratch.path(), PY("z = zipfile.ZipFile(\"FILE.ZIP\")\n"
                                       "sys.exit(len(z.infolist()) != 65534)")));
}

TEST_F(MadeByTools, MembersThatMoveGetTheirOffsetsWhereTheirHeadersKeepThem) {
  // Every central header keeps its offset in a ZIP64 field (all ones in its own field), as a
  // writer may for any archive: the members after a deleted one get their new offsets there.
  ScratchFolder scratch;
  // A local record is 30 bytes of header, 5 of name and the data, so A.TXT lies at 0, B.TXT at 30
  // + 5 + 300 = 335 and C.TXT at 335 + 235 = 570. The extra field is ID 1, length 8 and the 64-bit
  // offset.
  ASSERT_TRUE(shell(scratch.path(),
                    PY("import struct, zlib\n"
                       "files = [(b\"A.TXT\", b\"a\" * 300), (b\"B.TXT\", b\"b\" * 200), "
                       "(b\"C.TXT\", b\"c\")]\n"
                       "body = b\"\"; directory = b\"\"\n"
                       "for name, data in files:\n"
                       "  crc = zlib.crc32(data); offset = len(body)\n"
                       "  body += struct.pack(\"<IHHHHHIIIHH\", 0x04034b50, 20, 0, 0, 0, 0x21, crc, "
                       "len(data), len(data), len(name), 0) + name + data\n"
                       "  extra = struct.pack(\"<HHQ\", 1, 8, offset)\n"
                       "  directory += struct.pack(\"<IHHHHHHIIIHHHHHII\", 0x02014b50, 45, 45, 0, 0, "
                       "0, 0x21, crc, len(data), len(data), len(name), len(extra), 0, 0, 0, 0, "
                       "0xFFFFFFFF) + name + extra\n"
                       "end = struct.pack(\"<IHHHHIIH\", 0x06054b50, 0, 0, 3, 3, len(directory), "
                       "len(body), 0)\n"
                       "open(\"FILE.ZIP\", \"wb\").write(body + directory + end)")));
  fs::path archive = scratch / "FILE.ZIP";
  auto before = raw_members(archive);
  ASSERT_TRUE(before.has_value()) << "pkzip refuses it";
  libzip_reads_ = !libzip_view(archive).error.has_value();
  all_tools_read(archive, "as made");

  Update drop;
  drop.deletions = {"A.TXT"};
  auto dropped = update_archive(writer_, archive, drop);
  ASSERT_TRUE(dropped.ok()) << dropped.failure().message;
  all_tools_read(archive, "the first member deleted");
  auto after = raw_members(archive);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 2u);
  // B.TXT now belongs at 0 and C.TXT at 235. The comparison still holds, since raw_members blanks
  // the offset in the central header and reads the local record from wherever the new offset
  // points.
  EXPECT_EQ(after->at("B.TXT"), before->at("B.TXT"));
  EXPECT_EQ(after->at("C.TXT"), before->at("C.TXT"));
  EXPECT_TRUE(shell(scratch.path(), PY("z = zipfile.ZipFile(\"FILE.ZIP\")\n"
                                       "sys.exit(z.read(\"B.TXT\") != b\"b\" * 200 or "
                                       "z.read(\"C.TXT\") != b\"c\")")));
}

TEST(EndRecordCounts, AllOnesWithoutZip64RecordsCountsWhatTheDirectoryHolds) {
  // Two members under counts of 0xFFFF: the directory does not hold that many, so it is refused;
  // the other fields at all ones still call for ZIP64 records.
  ScratchFolder scratch;
  if (!have_tool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
  put(scratch / "a", "a");
  put(scratch / "b", "b");
  ASSERT_TRUE(shell(scratch.path(), "zip -q -X FILE.ZIP a b"));
  std::string sound = slurp(scratch / "FILE.ZIP");
  // zip was given no comment, so the end record is exactly the last 22 bytes.
  size_t end = sound.size() - 22;
  struct Case {
    size_t field;
    size_t width;
  };
  // Offsets and widths within the end record: 8 and 10 are the member counts of this disk and of
  // the archive, 4 the disk number, 12 the directory's size and 16 its offset.
  for (const Case& c : {Case{8, 2}, Case{10, 2}, Case{4, 2}, Case{12, 4}, Case{16, 4}}) {
    SCOPED_TRACE(c.field);
    std::string bytes = sound;
    bytes.replace(end + c.field, c.width, std::string(c.width, '\xff'));
    // The row for 8 sets both counts to all ones; the row for 10 changes the total alone, so the
    // two counts disagree.
    if (c.field == 8) bytes.replace(end + 10, 2, "\xff\xff");
    put(scratch / "X.ZIP", bytes);
    PosixFileWriter writer;
    Update comment;
    comment.comment = "c";
    auto report = update_archive(writer, scratch / "X.ZIP", comment);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.failure().kind, FailureKind::Refused);
    EXPECT_EQ(slurp(scratch / "X.ZIP"), bytes);
  }
}

}  // namespace
}  // namespace pkzip
