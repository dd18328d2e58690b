#pragma once

namespace host {

// Whether standard input or output is something other than a terminal (a file, a pipe).
bool input_redirected();
bool output_redirected();

}  // namespace host
