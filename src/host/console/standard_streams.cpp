/*
 * Tests descriptors 0 and 1 with isatty, so a closed one counts as redirected.
 */
#include "host/console/standard_streams.h"

#include <unistd.h>

namespace host {

bool input_redirected() { return isatty(STDIN_FILENO) == 0; }
bool output_redirected() { return isatty(STDOUT_FILENO) == 0; }

}  // namespace host
