// The upload folder as one value: each of its forms from the one reply, and the folder and name
// of an archive's DOS path.
#include "stamping/upload_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/scratch_folder.h"

using stamping::UploadFolder;
using stamping::folder_of_dos_path;
using stamping::name_of_dos_path;

namespace {

namespace fs = std::filesystem;

TEST(UploadFolder, EachFormComesFromTheOneReply) {
  ScratchFolder scratch;
  scratch.write("D/Uploads2026/x", "");
  scratch.write("D/UPLOAD/x", "");
  scratch.write("C/BBS/x", "");
  host::DosFileSystem dos(host::DriveMap::parse(scratch.drives("CD")), scratch / "C" / "BBS");
  const fs::path d = scratch / "D";
  struct Case {
    std::string typed;
    std::string named, shown, short_form;
    std::optional<fs::path> host;
  };
  const Case cases[] = {
      // Typed in small letters: the commands get it as typed, the screen in capitals.
      {"d:\\upload\\", "d:\\upload", "D:\\UPLOAD", "D:\\UPLOAD", d / "UPLOAD"},
      // A long host name, typed whole: its 8.3 alias is the form the commands find it by.
      {"D:\\Uploads2026\\", "D:\\Uploads2026", "D:\\UPLOADS2026", "D:\\UPLOAD~1",
       d / "Uploads2026"},
      // A drive's root keeps its "\"; a bare drive is its current folder; "\" the current
      // drive's root.
      {"D:\\", "D:\\", "D:\\", "D:\\", d},
      {"D:\\\\", "D:\\", "D:\\", "D:\\", d},
      {"\\", "\\", "\\", "\\", scratch / "C"},
      {"BBS\\", "BBS", "BBS", "BBS", std::nullopt},
      // Not there: no host folder, and the typed form stands for the 8.3 one.
      {"D:\\NOSUCH\\", "D:\\NOSUCH", "D:\\NOSUCH", "D:\\NOSUCH", std::nullopt},
      {"Q:\\UP\\", "Q:\\UP", "Q:\\UP", "Q:\\UP", std::nullopt},
  };
  for (const Case& c : cases) {
    UploadFolder folder = UploadFolder::from_reply(dos, c.typed);
    EXPECT_EQ(folder.typed(), c.typed);
    EXPECT_EQ(folder.named(), c.named) << c.typed;
    EXPECT_EQ(folder.shown(), c.shown) << c.typed;
    EXPECT_EQ(folder.short_form(), c.short_form) << c.typed;
    EXPECT_EQ(folder.host_path(), c.host) << c.typed;
    EXPECT_EQ(folder.path_of("FILE.ZIP"), c.typed + "FILE.ZIP");
  }
  EXPECT_EQ(UploadFolder::from_reply(dos, "d:\\upload\\").shown_pattern("*.zip"),
            "D:\\UPLOAD\\*.ZIP");
}

TEST(UploadFolder, AnArchivesDosPathSplitsIntoItsFolderAndItsName) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"D:\\UPLOAD\\FILE.ZIP", "D:\\UPLOAD", "FILE.ZIP"},
      {"D:\\FILE.ZIP", "D:\\", "FILE.ZIP"},
      {"D:FILE.ZIP", "D:", "FILE.ZIP"},
      {"\\FILE.ZIP", "\\", "FILE.ZIP"},
      {"FILE.ZIP", "", "FILE.ZIP"},
  };
  for (const auto& [path, folder, name] : cases) {
    EXPECT_EQ(folder_of_dos_path(path), folder) << path;
    EXPECT_EQ(name_of_dos_path(path), name) << path;
  }
}

}  // namespace
