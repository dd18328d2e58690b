#include "run/run_error_report.h"

#include <cstdio>

#include "io/keyboard_prompt.h"

std::string run_error_line(const RunError& error, RunPlace place) {
  char address[10];
  std::snprintf(address, sizeof address, "%04X:%04X", place.step, place.detail);
  return std::string(host::dos_error_text(error.code())) + " dans module TULVEXA  \x85" +
         " l'adresse " + address;
}

void report_run_error(ConsoleScreen& screen, host::Keyboard& keyboard, const RunError& error,
                      RunPlace place, bool wait_for_key) {
  screen.line_end();
  screen.print(run_error_line(error, place));
  screen.line_end();
  if (wait_for_key) wait_for_return_key(screen, keyboard);
}
