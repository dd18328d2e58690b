// A working folder outside every drive would have the run read its configuration and write
// its list where they are not: it is refused before the run starts.
#include "settings/working_folder.h"

#include <gtest/gtest.h>

#include "support/scratch_folder.h"

using settings::WorkingFolder;

namespace {

TEST(WorkingFolder, OnADriveOrItsRootIsAccepted) {
  ScratchFolder scratch;
  host::DriveMap drives = host::DriveMap::parse(scratch.drives("CD"));
  std::filesystem::create_directories(scratch / "C/BBS/NODE1");
  for (const char* folder : {"C", "C/BBS", "C/BBS/NODE1", "D"}) {
    EXPECT_EQ(WorkingFolder::outside_drives(drives, scratch / folder, "x"), std::nullopt) << folder;
  }
  EXPECT_EQ(WorkingFolder::outside_drives(host::DriveMap::parse(""), scratch.path(), nullptr),
            std::nullopt);  // unset: C=/ holds every folder
}

TEST(WorkingFolder, OutsideEveryDriveIsOneLineNamingTheFolderAndTheMapping) {
  ScratchFolder scratch;
  std::string mapping = "C=" + (scratch / "C").string() + ";D=" + (scratch / "D").string();
  std::filesystem::create_directories(scratch / "C");
  std::filesystem::create_directories(scratch / "ELSEWHERE");
  // "C2" shares the first letters of C's folder without lying in it.
  std::filesystem::create_directories(scratch / "C2");
  for (const char* folder : {"ELSEWHERE", "C2"}) {
    std::filesystem::path outside = scratch / folder;
    EXPECT_EQ(
        WorkingFolder::outside_drives(host::DriveMap::parse(mapping), outside, mapping.c_str()),
        "tulvexa: the working folder " + outside.string() + " lies on no drive of DOS_DRIVES (\"" +
            mapping + "\"); run it from the board's folder or map that folder to a drive\n");
  }
  // No drive C at all: nothing for the run to fall back on.
  std::string only_d = "D=" + (scratch / "D").string();
  EXPECT_NE(
      WorkingFolder::outside_drives(host::DriveMap::parse(only_d), scratch / "C", only_d.c_str()),
      std::nullopt);
  EXPECT_EQ(WorkingFolder::outside_drives(host::DriveMap::parse(""), "", nullptr),
            "tulvexa: the working folder is gone or cannot be read; run it from the board's "
            "folder\n");
}

}  // namespace
