#include "pkzip/program.h"

#include <malloc.h>

#include <exception>
#include <new>

#include "host/dos/dos_file_system.h"
#include "host/system/write_all.h"
#include "pkzip/pkzip.h"
#include "pkzip/updating/file_writer.h"

namespace pkzip {
namespace {

// What `body` throws becomes pkzip's failure: said on `error_fd`, exit status 3.
template <class Body>
int guarded(int error_fd, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    host::write_all(error_fd, "pkzip: out of memory\r\n");
  } catch (const std::exception&) {
    host::write_all(error_fd, "pkzip: general failure\r\n");
  }
  return 3;
}

}  // namespace

int run_program(const std::vector<std::string>& words, int input_fd, int output_fd,
                int error_fd) {
  return guarded(error_fd, [&] {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    return run_program(dos, words, input_fd, output_fd, error_fd);
  });
}

int run_program(host::DosFileSystem& dos, const std::vector<std::string>& words, int input_fd,
                int output_fd, int error_fd) {
  // pkzip lives for one update: memory it frees is kept for its next buffer rather than given
  // back and asked for again, page by zeroed page (a central directory of 20,000 members is
  // copied several times over).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  return guarded(error_fd, [&] {
    PosixFileWriter writer;
    std::string out;
    std::string err;
    int status = run(dos, words, input_fd, writer, out, err);
    // What was done (a rollback first) before why the rest was not. What cannot be written is
    // dropped: the status says what was done.
    host::write_all(output_fd, out);
    host::write_all(error_fd, err);
    return status;
  });
}

}  // namespace pkzip
