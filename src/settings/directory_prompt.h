#pragma once
// Asking the operator for the folder that holds the archives to stamp.
#include <string>

#include "host/console/keyboard.h"
#include "run/console_screen.h"

namespace settings {

class DirectoryPrompt {
 public:
  static constexpr std::string_view kPrompt = "* ZIP directory (D:\\UPLOAD) >> ";

  // The typed folder as typed, ending in "\". An empty reply raises 5.
  static std::string ask(run::ConsoleScreen& screen, host::Keyboard& keyboard);

  // The reply brought to that form: "\" added unless it is the last character.
  static std::string as_directory(std::string reply);
};

}  // namespace settings
