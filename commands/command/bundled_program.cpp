/*
 * Tells whether a found program is the pkzip or attrib of the interpreter's folder, and runs it by
 * a plain function call. Since stat follows links, a symbolic link to either one counts as that
 * program, while another file that is merely called pkzip does not.
 */
#include "command/bundled_program.h"

#include <sys/stat.h>

#include "attrib/program.h"
#include "pkzip/program.h"

namespace command {
namespace {

bool same_file(const struct stat& a, const std::filesystem::path& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Bundled bundled_program(const std::filesystem::path& own_folder,
                        const std::filesystem::path& program) {
  // With an empty folder the paths below would be the relative names "pkzip" and "attrib", looked
  // up in the current directory.
  if (own_folder.empty()) return Bundled::None;
  struct stat found {};
  if (::stat(program.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) return Bundled::None;
  if (same_file(found, own_folder / "pkzip")) return Bundled::Pkzip;
  if (same_file(found, own_folder / "attrib")) return Bundled::Attrib;
  return Bundled::None;
}

int run_bundled(Bundled program, host::DosFileSystem& dos,
                const std::vector<std::string>& arguments, int input_fd, int output_fd,
                int error_fd) {
  switch (program) {
    case Bundled::Pkzip: return pkzip::run_program(dos, arguments, input_fd, output_fd, error_fd);
    case Bundled::Attrib: return attrib::run_program(dos, arguments, output_fd, error_fd);
    case Bundled::None: break;
  }
  return 1;
}

}  // namespace command
