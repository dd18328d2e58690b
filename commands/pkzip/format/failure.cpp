/*
 * Builds the wording that failure messages share: which member is meant, and what an errno value
 * says.
 */
#include "pkzip/format/failure.h"

#include <cstring>

namespace pkzip {

std::string member_problem(uint64_t index, std::string_view name, std::string_view problem) {
  std::string shown;
  for (char c : name.substr(0, 60)) {
    shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  }
  if (name.size() > 60) shown += "...";
  // The index counts from 0 and the message from 1.
  return "member " + std::to_string(index + 1) + " (" + shown + "): " + std::string(problem);
}

std::string error_text(int error_number) { return std::strerror(error_number); }

}  // namespace pkzip
