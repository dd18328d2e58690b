/*
 * Writes bytes as hex pairs and strictly parses them back, so append_hex output round-trips unless
 * it holds a zero byte.
 */
#include "host/system/hex_text.h"

namespace host {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void append_hex(std::string& out, std::string_view bytes) {
  // Unsigned, so that bytes from 0x80 on cannot give a negative index.
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
}

std::optional<std::string> path_bytes_from_hex(std::string_view hex) {
  // Empty text passes and yields an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]);
    int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    // "2f" gives 2 * 16 + 15 = 47.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace host
