#pragma once
// How a step that fails ends the run: it throws a RunError, which only main catches and reports.
#include <stdexcept>

#include "host/dos_error.h"

class RunError : public std::runtime_error {
 public:
  explicit RunError(host::DosError code)
      : std::runtime_error(std::string(host::dos_error_text(code))), code_(code) {}
  host::DosError code() const { return code_; }

 private:
  host::DosError code_;
};

// Ctrl-C or Ctrl-Break at the keyboard prompt: the "*Rupture*" notice has been printed and the
// run ends with exit status 0 once main has closed everything.
struct RunBreak {};

// Throws the run error for `code` unless it is None.
inline void raise_if(host::DosError code) {
  if (code != host::DosError::None) throw RunError(code);
}
