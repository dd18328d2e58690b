#pragma once
// An open file descriptor that closes itself, and whole writes to a descriptor.
#include <string_view>
#include <utility>

namespace command {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes every byte of `bytes`, going on after short writes and interruptions. False when the
// descriptor refuses (errno tells why).
bool write_all(int fd, std::string_view bytes);

}  // namespace command
