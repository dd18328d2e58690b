#pragma once
// Reading an open archive by position. Reads never change anything, so they need no seam.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pkzip/format/failure.h"
#include "pkzip/reading/large_memory.h"

namespace pkzip {

// Exactly `out.size()` bytes at `offset`; a short file or a read error is a failure (CannotOpen
// for an error of the device, Refused for bytes that are not there).
Status read_exactly(int fd, uint64_t offset, std::span<char> out);
// The same into a string of `length` bytes.
Status read_exactly(int fd, uint64_t offset, size_t length, std::string& out);

// Memory for bytes read from the archive, not zeroed first: the read fills it anyway, and the
// central directory of a big archive is megabytes. Moving it keeps views into it valid.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(size_t size)
      : data_(static_cast<char*>(allocate_large(size))), size_(size) {}
  ReadBuffer(ReadBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~ReadBuffer() { release_large(data_, size_); }

  char* data() { return data_; }
  size_t size() const { return size_; }
  std::span<char> span() { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace pkzip
