// Which lines of the interpreter start a program, and so cannot be run in a caller's process.
#include <sys/stat.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace command
