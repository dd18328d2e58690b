#pragma once
// SHA-256 and HMAC-SHA256, for the stamp journal's seal. Written here rather than taken from a
// crypto library: a static pkzip that initialised one spent about 0.6 ms and 1.9 MiB at every
// start to seal a journal of a few KiB, and these two are all the journal needs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pkzip {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  void add(std::string_view bytes);
  Digest value();  // the digest of everything added; the hash is spent

 private:
  void compress(const unsigned char* block);
  std::array<uint32_t, 8> state_;
  std::array<unsigned char, 64> block_{};
  size_t filled_ = 0;
  uint64_t length_ = 0;  // bytes added
};

// HMAC (RFC 2104) over SHA-256.
Digest hmac_sha256(std::string_view key, std::string_view message);

// Compares in a time that does not depend on where the two differ, so that a forged seal learns
// nothing from how long its check took.
bool same_digest(const Digest& a, std::string_view b);

}  // namespace pkzip
