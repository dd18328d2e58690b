#pragma once
// The run error that a step raises, or None when it raises none, so that one check says both
// that the step failed and how.
#include <utility>

#include "host/system/dos_error.h"
#include "io/run_error.h"

template <typename Step>
host::DosError error_of(Step&& step) {
  try {
    std::forward<Step>(step)();
  } catch (const io::RunError& e) {
    return e.code();
  }
  return host::DosError::None;
}
