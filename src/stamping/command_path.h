#pragma once
// A path that a command line takes as one word with no meaning of its own: the typed folder and
// the publicity file both go into the lines as they are.
#include <string_view>

class CommandPath {
 public:
  // No control character, blank, "/" (a switch) nor any of "+,;<=>[]|*? (a separator, a
  // redirection or a pattern to the interpreter), and no ":" but a drive's.
  static bool is_plain_word(std::string_view path);
};
