#include "host/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace host {
namespace {

// Converts with iconv, putting "?" for what cannot be converted. Returns whether all of it could.
bool convert(const char* to, const char* from, std::string_view in, std::string& out) {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out.assign(in);
    return false;
  }
  bool whole = true;
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  std::array<char, 256> buffer;
  while (src_left > 0) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      whole = false;  // EILSEQ or EINVAL: skip one byte of input
      out.push_back('?');
      ++src;
      --src_left;
      // Skip the continuation bytes of a broken UTF-8 sequence so one character gives one "?".
      while (src_left > 0 && std::string_view(from) == "UTF-8" &&
             (static_cast<uint8_t>(*src) & 0xC0) == 0x80) {
        ++src;
        --src_left;
      }
    } else if (rc > 0) {
      whole = false;  // iconv replaced characters itself (//TRANSLIT would); keep the output
    }
  }
  iconv_close(cd);
  return whole;
}

constexpr std::array<uint8_t, 256> make_upper_table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 'A');
  constexpr std::array<std::array<uint8_t, 2>, 32> accented{{
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
      {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
      {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
      {0x97, 0xEB}, {0x98, 0x59}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0},
      {0xA3, 0xE9}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0xC6, 0xC7}, {0xE4, 0xE5},
      {0xE7, 0xE8}, {0xEC, 0xED},
  }};
  for (auto [from, to] : accented) table[from] = to;
  return table;
}

constexpr auto kUpper = make_upper_table();

}  // namespace

// ASCII is the same in both, so most names and texts need no converter at all (loading one
// is most of what a short-lived command would spend on them).
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string utf8_to_cp850(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  std::string out;
  convert("CP850", "UTF-8", utf8, out);
  return out;
}

std::string cp850_to_utf8(std::string_view cp850) {
  if (is_ascii(cp850)) return std::string(cp850);
  std::string out;
  convert("UTF-8", "CP850", cp850, out);
  return out;
}

bool fits_cp850(std::string_view utf8) {
  if (is_ascii(utf8)) return true;
  std::string out;
  return convert("CP850", "UTF-8", utf8, out);
}

char upper_case(char c) { return static_cast<char>(kUpper[static_cast<uint8_t>(c)]); }

std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_case(c);
  return out;
}

}  // namespace host
