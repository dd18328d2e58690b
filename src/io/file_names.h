#pragma once
// The file-name rules as the run's command lines need them, beside the DOS name rules
// (host/dos/dos_name.h) that every open and every listing keeps.
#include <string_view>

namespace io {

// A DOS path that a command line takes as one word with no meaning of its own to the
// interpreter: no control character (DEL included), no blank, no "/" (a switch), none of
// "+,;<=>[]|*? (a separator, a redirection or a pattern), and no ":" but a drive's. The
// typed folder, the publicity file and the paths of a run journal all go into the lines so.
bool is_command_word(std::string_view path);

}  // namespace io
