#include "stamping/publicity_copy.h"

#include <cmath>

#include "io/run_error.h"

using io::RunError;

namespace stamping {

using host::DosError;

char PublicityCopy::random_character(double u) {
  int r = static_cast<int>(std::floor(u * 36)) + 1;
  return static_cast<char>(r < 27 ? r + 64 : r + 21);
}

int PublicityCopy::padding_count(double u) {
  return static_cast<int>(std::floor(u * (kMostPadding + 1)));
}

std::string PublicityCopy::copy_name(std::string_view characters,
                                     std::string_view publicity_path) {
  if (publicity_path.size() < 3) throw RunError(DosError::IllegalFunctionCall);
  return std::string(characters) + "." + std::string(publicity_path.substr(publicity_path.size() - 3));
}

PublicityCopy::Draw PublicityCopy::draw(RandomSource& random) {
  Draw draw;
  for (int i = 0; i < kNameCharacters; ++i) draw.characters += random_character(random.next());
  draw.padding = padding_count(random.next());
  return draw;
}

}  // namespace stamping
