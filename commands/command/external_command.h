#pragma once
// Finding the program that a command word names, when it is not one of the interpreter's own.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/bundled_program.h"
#include "host/dos/dos_file_system.h"

namespace command {

// Where programs are looked for: the interpreter's own folder (attrib and pkzip sit there),
// then each folder of PATH. Empty PATH entries are skipped: the current directory is the
// board's folder, not a place for programs.
//
// `bundled_folder`: where the attrib and pkzip installed with tulvexa are, whose code runs in
// the interpreter's process; empty, the interpreter's own folder. A copy of the interpreter in
// a board's folder finds the board's own pkzip there: that one is a program, and is started.
struct ProgramSearch {
  std::filesystem::path own_folder;
  std::string path_variable;
  std::filesystem::path bundled_folder{};
  const std::filesystem::path& bundled() const {
    return bundled_folder.empty() ? own_folder : bundled_folder;
  }
};

// The variable through which a run tells the interpreters it starts where its bundled
// programs are (their bundled_folder).
inline constexpr std::string_view kBundledFolderVariable = "TULVEXA_COMMANDS";

// The program that a command word names: an executable file named as typed, or in lower case
// (DOS words are case-blind), in the folders of `search`. A word holding "\", "/" or ":" is a
// DOS name of the program itself and is only found through the host layer's names.
std::optional<std::filesystem::path> find_program(host::DosFileSystem& dos,
                                                  const ProgramSearch& search,
                                                  std::string_view word);

// The programs that command words name, looked for once: find_program and bundled_program
// for a word the first time it is asked, the same answers for it from then on. A run hands one
// to the interpreter of each of its lines, so that its pkzip is looked for once per run rather
// than twice a line. Words that hold a DOS path and words that name nothing are looked for
// each time: the first depend on where the line runs, the second may be installed meanwhile.
class ProgramLookups {
 public:
  struct Found {
    std::filesystem::path program;
    Bundled bundled = Bundled::None;
  };
  std::optional<Found> find(host::DosFileSystem& dos, const ProgramSearch& search,
                            std::string_view word);

 private:
  std::map<std::string, Found> found_;  // by the search's folders and the word
};

// The folder of this process's executable; empty when it cannot be told (never the current
// directory, which is the board's folder and no place to look for programs).
std::filesystem::path own_folder();

}  // namespace command
