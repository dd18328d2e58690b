// DOS_DRIVES values and the current drive and directory that a working directory gives.
#include "host/dos/drive_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The complete map expected from one value, so a drive that should have been skipped shows up as a
// failure too.
struct DrivesValue {
  std::string value;
  std::map<char, fs::path> drives;
};

TEST(DriveMap, ParsesValues) {
  // Entries that lack a single letter, an "=" or a path are skipped without spoiling their
  // neighbours, so the long case keeps just C. Paths lose dot parts and a final slash, which lets
  // them be compared as prefixes later.
  const std::vector<DrivesValue> cases = {
      {"", {{'C', "/"}}},
      {"   ", {{'C', "/"}}},
      {"C=/nowhere/c;D=/nowhere/upload", {{'C', "/nowhere/c"}, {'D', "/nowhere/upload"}}},
      {"c=/nowhere/c", {{'C', "/nowhere/c"}}},
      {" D = /nowhere/d ; E=/nowhere/e ", {{'D', "/nowhere/d"}, {'E', "/nowhere/e"}}},
      {"C=/nowhere/c/", {{'C', "/nowhere/c"}}},
      {"C=/nowhere/a/../c/./", {{'C', "/nowhere/c"}}},
      {"C=/nowhere/one;C=/nowhere/two", {{'C', "/nowhere/two"}}},  // a later entry wins
      {"C=/nowhere/c;X;=/a;CD=/a;1=/a;E=;;", {{'C', "/nowhere/c"}}},
      {"C=/", {{'C', "/"}}},
  };
  for (const DrivesValue& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DriveMap::parse(c.value).drives(), c.drives);
  }
}

TEST(DriveMap, RootOfALetterInEitherCase) {
  // C is added by default when the value is blank, not when other drives are given, so here it has
  // no root.
  DriveMap map = DriveMap::parse("D=/nowhere/d");
  EXPECT_EQ(map.root('d'), fs::path("/nowhere/d"));
  EXPECT_EQ(map.root('D'), fs::path("/nowhere/d"));
  EXPECT_EQ(map.root('C'), std::nullopt);
}

// The directory is relative to the drive's root and empty at the root itself.
struct Place {
  std::string working_directory;
  char drive;
  fs::path directory;
};

TEST(DriveMap, CurrentDriveIsTheLongestMappedPrefix) {
  // D and E share a root inside C's, so one directory can lie under three drives. "/nowhere/s/dd"
  // begins with D's text but not with its last component, and falls back to C. A directory outside
  // the roots gives C with an empty directory.
  DriveMap map = DriveMap::parse("C=/nowhere/s;D=/nowhere/s/d;E=/nowhere/s/d");
  const std::vector<Place> cases = {
      {"/nowhere/s/d/x/y", 'D', "x/y"},  // D and E tie: the first letter
      {"/nowhere/s/d", 'D', ""},
      {"/nowhere/s/dd", 'C', "dd"},  // prefixes count whole components
      {"/nowhere/s", 'C', ""},
      {"/elsewhere", 'C', ""},
  };
  for (const Place& c : cases) {
    SCOPED_TRACE(c.working_directory);
    DriveMap::Place place = map.place(c.working_directory);
    EXPECT_EQ(place.drive, c.drive);
    EXPECT_EQ(place.directory, c.directory);
  }
}

TEST(DriveMap, SymbolicLinkInTheMapStillMatchesTheWorkingDirectory) {
  ScratchFolder scratch;
  // The folders have to exist, since fs::canonical fails on a missing path.
  fs::create_directories(scratch / "real/work");
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  // The map is given the link while the working directory runs through "real", so comparing the
  // two texts alone would find no match.
  DriveMap map = DriveMap::parse("D=" + (scratch / "link").string());
  // getcwd() reports the resolved path.
  fs::path wd = fs::canonical(scratch / "real/work");
  EXPECT_EQ(map.place(wd).drive, 'D');
  EXPECT_EQ(map.place(wd).directory, fs::path("work"));
}

TEST(DriveMap, FromEnvironmentDefaultsToTheRootOnC) {
  const char* saved = getenv("DOS_DRIVES");
  // Copied before the environment changes, because setenv and unsetenv may invalidate the pointer
  // from getenv.
  std::string kept = saved ? saved : "";
  unsetenv("DOS_DRIVES");
  EXPECT_EQ(DriveMap::from_environment().drives(), (std::map<char, fs::path>{{'C', "/"}}));
  setenv("DOS_DRIVES", "D=/nowhere/d", 1);
  EXPECT_EQ(DriveMap::from_environment().drives(),
            (std::map<char, fs::path>{{'D', "/nowhere/d"}}));
  // The old pointer now serves only to tell unset from empty, so the variable is put back as it
  // was for later tests in this process. The checks above are EXPECTs, so a failed one still
  // reaches this step.
  if (saved) {
    setenv("DOS_DRIVES", kept.c_str(), 1);
  } else {
    unsetenv("DOS_DRIVES");
  }
}

}  // namespace
}  // namespace host
