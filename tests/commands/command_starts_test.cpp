// Which lines of the interpreter start a program, and so cannot be run in a caller's process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "command/command.h"
#include "support/scratch_folder.h"

namespace command {
namespace {

TEST(StartsNoProgram, OnlyLinesOfItsOwnCommandsAndTheBundledPrograms) {
  ScratchFolder scratch;
  // The interpreter's folder with a bundled pkzip; another pkzip and a tool along PATH.
  for (const char* file : {"OWN/pkzip", "OWN/attrib", "TOOLS/pkzip", "TOOLS/lha"}) {
    scratch.write(file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod((scratch / file).c_str(), 0755), 0);
  }
  host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("C")), scratch / "C");
  Interpreter interpreter(dos, {scratch / "OWN", (scratch / "TOOLS").string()});
  Interpreter no_own_folder(dos, {"", (scratch / "TOOLS").string()});
  struct Case {
    const char* line;
    bool starts_none;
  };
  const Case cases[] = {
      {"copy /Y C:\\A.TXT B.TXT > nul", true},
      {"dir C:\\*.ZIP > dir.$$$", true},
      {"> made.txt", true},
      {"", true},
      {"pkzip -k D:\\UP\\A.ZIP COPY.TXT > nul", true},
      {"PKZIP -d -k A.ZIP B.TXT", true},
      {"attrib +r A.ZIP", true},
      {"if exist A.ZIP pkzip -t A.ZIP", true},
      {"lha a A.LZH", false},  // a program along PATH
      {"if not exist A.ZIP lha a A.LZH", false},
      {"nosuch", true},       // says "Bad command or file name" only
      {"copy A B >", true},   // says "Syntax error" only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interpreter.starts_no_program(c.line), c.starts_none) << c.line;
  }
  // A pkzip of the same name elsewhere is another program.
  EXPECT_FALSE(no_own_folder.starts_no_program("pkzip -k A.ZIP B.TXT"));
}

// A run hands the interpreter of each line the same lookups: a program found once is that
// program for the rest of the run, while a word that found nothing is looked for again.
TEST(ProgramLookups, AProgramIsFoundOnceAndANameThatFoundNothingIsAskedAgain) {
  ScratchFolder scratch;
  for (const char* file : {"OWN/pkzip", "TOOLS/lha"}) {
    scratch.write(file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod((scratch / file).c_str(), 0755), 0);
  }
  host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("C")), scratch / "C");
  ProgramSearch search{scratch / "OWN", (scratch / "TOOLS").string(), {}};
  ProgramLookups lookups;
  std::optional<ProgramLookups::Found> pkzip = lookups.find(dos, search, "PKZIP");
  ASSERT_TRUE(pkzip);
  EXPECT_EQ(pkzip->program, scratch / "OWN/pkzip");
  EXPECT_EQ(pkzip->bundled, Bundled::Pkzip);
  std::optional<ProgramLookups::Found> lha = lookups.find(dos, search, "lha");
  ASSERT_TRUE(lha);
  EXPECT_EQ(lha->bundled, Bundled::None);
  EXPECT_FALSE(lookups.find(dos, search, "arj"));

  // Taken away, the programs found are still the run's; one installed meanwhile is found.
  std::filesystem::remove(scratch / "OWN/pkzip");
  std::filesystem::remove(scratch / "TOOLS/lha");
  scratch.write("TOOLS/arj", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((scratch / "TOOLS/arj").c_str(), 0755), 0);
  ASSERT_TRUE(lookups.find(dos, search, "PKZIP"));
  EXPECT_EQ(lookups.find(dos, search, "PKZIP")->bundled, Bundled::Pkzip);
  ASSERT_TRUE(lookups.find(dos, search, "lha"));
  EXPECT_EQ(lookups.find(dos, search, "lha")->program, scratch / "TOOLS/lha");
  ASSERT_TRUE(lookups.find(dos, search, "arj"));
  EXPECT_EQ(lookups.find(dos, search, "arj")->program, scratch / "TOOLS/arj");
  // Another search is another lookup, and so is a program named by its DOS path.
  EXPECT_FALSE(lookups.find(dos, {scratch / "OWN", "", {}}, "lha"));
  EXPECT_FALSE(lookups.find(dos, search, "C:\\NOWHERE\\PKZIP"));
  // An interpreter given the lookups uses them: the bundled pkzip gone from its folder, a line
  // of pkzip still starts no program.
  Interpreter interpreter(dos, search, false, 2, &lookups);
  EXPECT_TRUE(interpreter.starts_no_program("pkzip -t A.ZIP"));
  EXPECT_FALSE(interpreter.starts_no_program("lha a A.LZH"));
  Interpreter on_its_own(dos, search);
  EXPECT_TRUE(on_its_own.starts_no_program("pkzip -t A.ZIP"));  // says "Bad command" only
  EXPECT_TRUE(on_its_own.starts_no_program("lha a A.LZH"));
}

}  // namespace
}  // namespace command
