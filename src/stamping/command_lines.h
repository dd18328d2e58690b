#pragma once
// Every command line that a run hands to the interpreter, in one place: the listing of the
// upload folder, and the lines that make, finish, undo and check one archive's stamp. The
// text of each line, single spaces and redirections included, is what the interpreter gets.
#include <string>
#include <string_view>
#include <vector>

namespace stamping {

// What pkzip's exit statuses mean to a run (commands/pkzip/README.md).
enum class PkzipStatus {
  Done = 0,        // everything was done; with -t, the archive is sound
  Usage = 1,       // the command line is wrong
  Refused = 2,     // not an archive that pkzip can update safely; unchanged
  CannotOpen = 3,  // a file cannot be found, opened or read; a -d NAME is no member; read-only
  WriteFailed = 4,     // a write failed and was rolled back: the archive is as it was
  RollbackFailed = 5,  // a write failed and so did its rollback: its undo journal stays
  StillWritten = 6,    // another program still writes the archive; unchanged
  StampUnusable = 7,   // the upload folder's stamp record may not be used; nothing changed
  NotTheHeldFile = 8,  // the held archive is gone or another file has its name; unchanged
};

inline bool is(int status, PkzipStatus named) { return status == static_cast<int>(named); }

namespace lines {

// The board's comment file, which pkzip reads as its standard input.
inline constexpr std::string_view kCommentFile = "c:\\pcb\\main\\kelvadro.txt";
// The list file that the listing line writes in the working folder.
inline constexpr std::string_view kListName = "dir.$$$";
// What the listing lines name after the folder, unless one archive is named in its place.
inline constexpr std::string_view kPattern = "*.zip";

// `folder`: the upload folder as typed, ending in "\".
std::string unprotect(std::string_view folder, std::string_view pattern = kPattern);
std::string listing(std::string_view folder, std::string_view pattern = kPattern);

// `archive`: the archive's DOS path, the folder and its listed name; `copy`: the publicity
// copy's 8.3 name in the working folder.
std::string copy(std::string_view publicity_path, std::string_view copy);
std::string add(std::string_view archive, std::string_view copy);
// The add of a restamp: pkzip also takes out, in the same stamp, every member that is a copy
// of one of `old_publicity` (DOS paths of the board's former publicity files), as it reads them:
// "pkzip -k ARCHIVE COPY -o OLDFILE [-o OLDFILE]... > nul". With none, the add above.
std::string add(std::string_view archive, std::string_view copy,
                const std::vector<std::string>& old_publicity);
std::string comment(std::string_view archive);
// Makes the one archive writable, as unprotect() does the folder's.
std::string writable(std::string_view archive);
// Takes the added copy out again, the archive keeping its date.
std::string take_out(std::string_view archive, std::string_view copy);
// Settles pkzip's undo journal beside the archive, then checks the archive as an update would;
// nothing else changes. A dry run's check of an archive that has no undo journal beside it.
std::string settle(std::string_view archive);

}  // namespace lines
}  // namespace stamping
