#pragma once
// Reading one item typed at the keyboard, with a one-line editor.
#include <string>
#include <string_view>

#include "host/console/keyboard.h"
#include "run/console_screen.h"

namespace io {

// Prints `prompt` unchanged, reads one line (at most 255 characters) and returns its one item.
// A line holding more than one item prints the redo notice and asks again. Ctrl-C or
// Ctrl-Break prints "*Rupture*" (and the key wait when nothing is redirected) and throws
// RunBreak. The end of redirected input throws RunError 62; with standard input redirected a
// line also ends at LF.
std::string prompt_item(run::ConsoleScreen& screen, host::Keyboard& keyboard,
                        std::string_view prompt);

// "Appuyez sur une touche pour retourner au syst\x8ame" after an empty line, a wait for one key
// (keys typed earlier thrown away) and a line end: the pause before returning to the system.
void wait_for_return_key(run::ConsoleScreen& screen, host::Keyboard& keyboard);

}  // namespace io
