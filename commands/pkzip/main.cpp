// pkzip: `pkzip [-k] ARCHIVE FILE...` and `pkzip [-k] ARCHIVE -z`.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "pkzip/file_writer.h"
#include "pkzip/pkzip.h"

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
    pkzip::PosixFileWriter writer;
    std::string out;
    int status =
        pkzip::run(dos, std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO, writer, out);
    print(out);
    return status;
  } catch (const std::bad_alloc&) {
    print("pkzip: out of memory\r\n");
    return 3;
  } catch (const std::exception&) {
    print("pkzip: general failure\r\n");
    return 3;
  }
}
