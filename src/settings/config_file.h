#pragma once
// The configuration file in the current directory: the reference path and the publicity path.
#include <string>
#include <string_view>

#include "io/files.h"

namespace settings {

struct ConfigEntries {
  std::string reference_path;  // a file ending like every stamped archive
  std::string publicity_path;  // the file added to every archive
};

class ConfigFile {
 public:
  // Found in the working folder by its DOS name, which compares case-blind: a file named
  // tulvexa.cnf there serves too.
  static constexpr std::string_view kName = "TULVEXA.CNF";

  // Whether a run can start: the file exists and is not empty. A missing file is created by
  // the byte-access open, and an empty one is deleted, so neither is left behind.
  static bool test(io::Files& files);

  // Both entries, upper-cased: the first two items of the file.
  static ConfigEntries read(io::Files& files);
};

}  // namespace settings
