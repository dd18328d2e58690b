#pragma once
// Reading an open archive by position. Reads never change anything, so they need no seam.
#include <cstdint>
#include <span>
#include <string>

#include "pkzip/failure.h"

namespace pkzip {

// Exactly `out.size()` bytes at `offset`; a short file or a read error is a failure (CannotOpen
// for an error of the device, Refused for bytes that are not there).
Status read_exactly(int fd, uint64_t offset, std::span<char> out);
// The same into a string of `length` bytes.
Status read_exactly(int fd, uint64_t offset, size_t length, std::string& out);

// The text of an errno value, for messages.
std::string error_text(int error_number);

}  // namespace pkzip
