#pragma once
// The copy of the publicity file that one archive gets: a random 8.3 name in the current
// directory and a random number of zero bytes at its end, so every added member differs. The
// draws and the name; ArchiveStamp makes the copy.
#include <string>
#include <string_view>

#include "stamping/random_source.h"

namespace stamping {

class PublicityCopy {
 public:
  static constexpr int kNameCharacters = 8;
  static constexpr int kMostPadding = 77;

  // "A"-"Z" and "0"-"9", equally likely, from one draw.
  static char random_character(double u);
  // 0 to 77 zero bytes, equally likely, from one draw.
  static int padding_count(double u);
  // The characters, ".", and the last three characters of the publicity path (5 when the path
  // is shorter than three).
  static std::string copy_name(std::string_view characters, std::string_view publicity_path);

  // What one archive's copy takes from the run's generator, in the order the copy takes it:
  // the name's 8 characters, then the padding count. A run may draw the copies of several
  // archives ahead: each archive then gets the same name and padding as when drawn in its turn.
  struct Draw {
    std::string characters;
    int padding = 0;
    bool operator==(const Draw&) const = default;
  };
  static Draw draw(RandomSource& random);
};

}  // namespace stamping
