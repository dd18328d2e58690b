// pkzip: `pkzip [-k] ARCHIVE FILE...`, `pkzip -d [-k] ARCHIVE NAME...`, `pkzip [-k] ARCHIVE -z`
// and `pkzip -t ARCHIVE`.
#include <unistd.h>

#include <string>
#include <vector>

#include "pkzip/program.h"

int main(int argc, char** argv) {
  return pkzip::run_program(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO,
                            STDOUT_FILENO, STDERR_FILENO);
}
