/*
 * Passes a path only if no byte in it is one the interpreter would act on; bytes above 127 pass,
 * and so does an empty path.
 */
#include "io/file_names.h"

namespace io {

bool is_command_word(std::string_view path) {
  constexpr std::string_view kMeaningful = " \"+,;<=>[]|*?/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    bool drive_colon = c == ':' && i == 1;
    if (c < 32 || c == 127 || kMeaningful.find(static_cast<char>(c)) != std::string_view::npos ||
        (c == ':' && !drive_colon)) {
      return false;
    }
  }
  return true;
}

}  // namespace io
