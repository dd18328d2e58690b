#pragma once
// Whole writes to a file descriptor.
#include <cstdint>
#include <string_view>

namespace host {

// Writes every byte of `bytes`, going on after short writes and interruptions. False when the
// descriptor refuses (errno tells why; ENOSPC when a write takes nothing).
bool write_all(int fd, std::string_view bytes);

// The same at `offset`, leaving the file position as it is: 0, or the errno value that stopped
// it (ENOSPC when a write takes nothing).
[[nodiscard]] int write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

}  // namespace host
