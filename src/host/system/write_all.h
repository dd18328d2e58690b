#pragma once
// Whole writes to a file descriptor.
#include <string_view>

namespace host {

// Writes every byte of `bytes`, going on after short writes and interruptions. False when the
// descriptor refuses (errno tells why).
bool write_all(int fd, std::string_view bytes);

}  // namespace host
