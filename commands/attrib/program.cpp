/*
 * Runs attrib inside a caller's process, writing to descriptors. The first run_program makes the
 * file system from the environment and hands over to the second, which collects the text of run
 * and writes it once run has returned. Both work inside guarded, which turns a std::exception into
 * a message and status 1.
 */
#include "attrib/program.h"

#include <exception>

#include "attrib/attrib.h"
#include "host/system/write_all.h"

namespace attrib {

namespace {

// What `body` throws becomes attrib's failure: "General failure" on `error_fd`, exit status 1.
template <class Body>
int guarded(int error_fd, Body&& body) {
  try {
    return body();
  } catch (const std::exception&) {
    host::write_all(error_fd, "General failure\r\n");
  }
  return 1;
}

}  // namespace

int run_program(const std::vector<std::string>& words, int output_fd, int error_fd) {
  return guarded(error_fd, [&] {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    return run_program(dos, words, output_fd, error_fd);
  });
}

int run_program(host::DosFileSystem& dos, const std::vector<std::string>& words, int output_fd,
                int error_fd) {
  return guarded(error_fd, [&] {
    common::Said said;
    int status = run(dos, words, said);
    host::write_all(output_fd, said.out);
    host::write_all(error_fd, said.err);
    return status;
  });
}

}  // namespace attrib
