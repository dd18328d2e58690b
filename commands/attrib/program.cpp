#include "attrib/program.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "attrib/attrib.h"

namespace attrib {
namespace {

// What cannot be written is dropped: the status says what was done.
void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

int run_program(const std::vector<std::string>& words, int output_fd, int error_fd) {
  try {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    command::Said said;
    int status = run(dos, words, said);
    put(output_fd, said.out);
    put(error_fd, said.err);
    return status;
  } catch (const std::exception&) {
    put(error_fd, "General failure\r\n");
    return 1;
  }
}

}  // namespace attrib
