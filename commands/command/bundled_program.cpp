#include "command/bundled_program.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "attrib/program.h"
#include "command/write_all.h"
#include "host/dos_file_system.h"
#include "pkzip/file_writer.h"
#include "pkzip/pkzip.h"

namespace command {
namespace {

bool same_file(const struct stat& a, const std::filesystem::path& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// pkzip's main, line for line: its memory settings, its streams, its last-resort messages.
int run_pkzip(const std::vector<std::string>& arguments, int input_fd, int output_fd) {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  try {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    pkzip::PosixFileWriter writer;
    std::string out;
    std::string err;
    int status = pkzip::run(dos, arguments, input_fd, writer, out, err);
    write_all(output_fd, out);
    write_all(STDERR_FILENO, err);
    return status;
  } catch (const std::bad_alloc&) {
    write_all(STDERR_FILENO, "pkzip: out of memory\r\n");
    return 3;
  } catch (const std::exception&) {
    write_all(STDERR_FILENO, "pkzip: general failure\r\n");
    return 3;
  }
}

}  // namespace

Bundled bundled_program(const std::filesystem::path& own_folder,
                        const std::filesystem::path& program) {
  if (own_folder.empty()) return Bundled::None;
  struct stat found {};
  if (::stat(program.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) return Bundled::None;
  if (same_file(found, own_folder / "pkzip")) return Bundled::Pkzip;
  if (same_file(found, own_folder / "attrib")) return Bundled::Attrib;
  return Bundled::None;
}

int run_bundled(Bundled program, const std::vector<std::string>& arguments, int input_fd,
                int output_fd) {
  switch (program) {
    case Bundled::Pkzip: return run_pkzip(arguments, input_fd, output_fd);
    case Bundled::Attrib: return attrib::run_program(arguments, output_fd, STDERR_FILENO);
    case Bundled::None: break;
  }
  return 1;
}

}  // namespace command
