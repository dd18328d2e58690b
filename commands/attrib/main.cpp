// attrib: `attrib +r|-r PATTERN`.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "attrib/attrib.h"

namespace {

// Standard output only: a DOS command line cannot silence standard error.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    std::string out;
    int status = attrib::run(dos, std::vector<std::string>(argv + 1, argv + argc), out);
    print(out);
    return status;
  } catch (const std::exception&) {
    print("General failure\r\n");
    return 1;
  }
}
