// pkzip: `pkzip [-k] ARCHIVE FILE...` and `pkzip [-k] ARCHIVE -z`.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "pkzip/file_writer.h"
#include "pkzip/pkzip.h"

namespace {

void print(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // pkzip lives for one update: memory it frees is kept for its next buffer rather than given
  // back and asked for again, page by zeroed page (a central directory of 20,000 members is
  // copied several times over).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  try {
    host::DosFileSystem dos = host::DosFileSystem::from_environment();
    pkzip::PosixFileWriter writer;
    std::string out;
    std::string err;
    int status = pkzip::run(dos, std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO,
                            writer, out, err);
    // What was done (a rollback first) before why the rest was not.
    print(stdout, out);
    print(stderr, err);
    return status;
  } catch (const std::bad_alloc&) {
    print(stderr, "pkzip: out of memory\r\n");
    return 3;
  } catch (const std::exception&) {
    print(stderr, "pkzip: general failure\r\n");
    return 3;
  }
}
