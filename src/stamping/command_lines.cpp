#include "stamping/command_lines.h"

namespace stamping::lines {

namespace {
std::string joined(std::string_view folder, std::string_view name) {
  return std::string(folder) + std::string(name);
}
}  // namespace

std::string unprotect(std::string_view folder, std::string_view pattern) {
  std::string path = joined(folder, pattern);
  return "if exist " + path + " attrib -r " + path + " > nul";
}

std::string writable(std::string_view archive) { return unprotect(archive, ""); }

std::string listing(std::string_view folder, std::string_view pattern) {
  std::string path = joined(folder, pattern);
  return "if exist " + path + " dir " + path + " /B > " + std::string(kListName);
}

std::string copy(std::string_view publicity_path, std::string_view copy) {
  return "copy /Y " + std::string(publicity_path) + " " + std::string(copy) + " > nul";
}

std::string add(std::string_view archive, std::string_view copy) {
  return "pkzip -k " + std::string(archive) + " " + std::string(copy) + " > nul";
}

std::string add(std::string_view archive, std::string_view copy,
                const std::vector<std::string>& old_publicity) {
  if (old_publicity.empty()) return add(archive, copy);
  std::string line = "pkzip -k " + std::string(archive) + " " + std::string(copy);
  for (const std::string& old : old_publicity) line += " -o " + old;
  return line + " > nul";
}

std::string comment(std::string_view archive) {
  return "pkzip -k " + std::string(archive) + " -z < " + std::string(kCommentFile) + " >> nul";
}

std::string take_out(std::string_view archive, std::string_view copy) {
  return "pkzip -d -k " + std::string(archive) + " " + std::string(copy) + " > nul";
}

std::string settle(std::string_view archive) {
  return "pkzip -t " + std::string(archive) + " > nul";
}

}  // namespace stamping::lines
