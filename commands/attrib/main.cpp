// attrib: `attrib +r|-r PATTERN`.
#include <string>
#include <vector>

#include "attrib/program.h"

int main(int argc, char** argv) {
  return attrib::run_program(std::vector<std::string>(argv + 1, argv + argc), 1, 2);
}
