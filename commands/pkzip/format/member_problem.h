#pragma once
// How a refusal names the member that it is about.
#include <cstdint>
#include <string>
#include <string_view>

namespace pkzip {

// "member 3 (README.TXT): <problem>", the name with control bytes shown as "?" and cut at 60.
inline std::string member_problem(uint64_t index, std::string_view name, std::string_view problem) {
  std::string shown;
  for (char c : name.substr(0, 60)) {
    shown.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  }
  if (name.size() > 60) shown += "...";
  return "member " + std::to_string(index + 1) + " (" + shown + "): " + std::string(problem);
}

}  // namespace pkzip
