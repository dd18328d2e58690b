// attrib: `attrib +r|-r PATTERN`.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "attrib/attrib.h"

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// The file system is made inside the try, so an exception from from_environment also ends in
// "General failure" and status 1. The text in said is printed only after attrib::run has returned.
int main(int argc, char** argv) {
  try {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    command::Said said;
    int status = attrib::run(dos, std::vector<std::string>(argv + 1, argv + argc), said);
    print(stdout, said.out);
    print(stderr, said.err);
    return status;
  } catch (const std::exception&) {
    print(stderr, "General failure\r\n");
    return 1;
  }
}
