#include "host/system/code_page.h"

#include <langinfo.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "host/system/ascii.h"

namespace host {
namespace {

// The Unicode characters of code page 850's bytes 0x80-0xFF, as glibc's iconv converts them
// (its IBM850 module; tests hold the table against it). Bytes below 0x80 are ASCII. A table
// of our own keeps iconv out of every program: in a static build iconv would load its
// converters at run time from the build machine's glibc.
constexpr std::array<char32_t, 128> kHighHalf{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The byte of code page 850 for a character, if it has one.
std::optional<char> cp850_byte(char32_t c) {
  if (c < 0x80) return static_cast<char>(c);
  static const std::unordered_map<char32_t, char> bytes = [] {
    std::unordered_map<char32_t, char> m;
    for (size_t i = 0; i < kHighHalf.size(); ++i) {
      m.emplace(kHighHalf[i], static_cast<char>(0x80 + i));
    }
    return m;
  }();
  auto it = bytes.find(c);
  if (it == bytes.end()) return std::nullopt;
  return it->second;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The character that starts at text[at] and its length in bytes; nothing for a sequence that
// is not well-formed UTF-8 (overlong, a surrogate, past U+10FFFF, cut short).
std::optional<std::pair<char32_t, size_t>> decode_utf8(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
  uint8_t lead = byte(0);
  if (lead < 0x80) return std::pair{char32_t{lead}, size_t{1}};
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  char32_t c = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  constexpr std::array<char32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair{c, length};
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

// One ASCII look-alike for each of the bytes 0x80-0xFF, for a terminal whose set lacks the
// character. Where iconv's transliteration is one character, it is that one; where iconv has
// none or several ("1/2", "ss"), one that takes the same single column.
constexpr std::string_view kAsciiLookAlike =
    "CueaaaaceeeiiiAA"   // 80-8F
    "EaAooouuyOUoLOxf"   // 90-9F
    "aiounNao?R!%%!<>"   // A0-AF
    ".:#|+AAAc+|++cY+"   // B0-BF
    "++++-+aA+++++=+*"   // C0-CF
    "dDEEEiIII++#_|I-"   // D0-DF
    "OsOOoOutTUUUyY-'"   // E0-EF
    "-+_%PS/,o\".132# ";  // F0-FF
static_assert(kAsciiLookAlike.size() == 128);

// The Latin-1 characters that ISO-8859-15 gave to the euro sign and seven letters.
constexpr bool replaced_in_latin9(char32_t c) {
  return c == 0xA4 || c == 0xA6 || c == 0xA8 || c == 0xB4 || c == 0xB8 || c == 0xBC ||
         c == 0xBD || c == 0xBE;
}

// "UTF-8" and "utf8" alike: letters and digits only, lower case.
std::string bare_name(std::string_view name) {
  std::string bare;
  for (char c : name) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) bare.push_back(ascii_lower(c));
  }
  return bare;
}

}  // namespace

std::string utf8_to_cp850(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    auto decoded = decode_utf8(utf8, at);
    std::optional<char> byte = decoded ? cp850_byte(decoded->first) : std::nullopt;
    if (byte) {
      out.push_back(*byte);
      at += decoded->second;
      continue;
    }
    // iconv drops the invisible language tags, U+E0000-U+E007F, and so do we.
    if (decoded && decoded->first >> 7 == 0xE0000 >> 7) {
      at += decoded->second;
      continue;
    }
    out.push_back('?');
    for (++at; at < utf8.size() && is_continuation(static_cast<uint8_t>(utf8[at]));) ++at;
  }
  return out;
}

std::string cp850_to_utf8(std::string_view cp850) {
  std::string out;
  out.reserve(cp850.size() * 2);
  for (char c : cp850) {
    auto b = static_cast<uint8_t>(c);
    append_utf8(b < 0x80 ? char32_t{b} : kHighHalf[b - 0x80], out);
  }
  return out;
}

Charset charset_named(std::string_view codeset) {
  std::string bare = bare_name(codeset);
  if (bare == "utf8") return Charset::Utf8;
  if (bare == "iso88591" || bare == "latin1") return Charset::Latin1;
  if (bare == "iso885915" || bare == "latin9") return Charset::Latin9;
  return Charset::Ascii;
}

Charset locale_charset() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  std::string previous = current ? current : "C";
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    Charset charset = charset_named(nl_langinfo(CODESET));
    std::setlocale(LC_CTYPE, previous.c_str());
    return charset;
  }
  // A locale that is not installed here still names its set ("de_DE.UTF-8"): the terminal
  // shows that set whatever the C library knows.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string_view name(value);
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return Charset::Ascii;
    std::string_view set = name.substr(dot + 1);
    return charset_named(set.substr(0, set.find('@')));
  }
  return Charset::Ascii;
}

std::string cp850_glyph(unsigned char byte, Charset charset) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  char32_t c = kHighHalf[byte - 0x80];
  switch (charset) {
    case Charset::Utf8: {
      std::string out;
      append_utf8(c, out);
      return out;
    }
    case Charset::Latin9:
      if (replaced_in_latin9(c)) break;
      [[fallthrough]];
    case Charset::Latin1:
      if (c < 0x100) return std::string(1, static_cast<char>(c));
      break;
    case Charset::Ascii:
      break;
  }
  return std::string(1, kAsciiLookAlike[byte - 0x80]);
}

std::string cp850_to(std::string_view cp850, Charset charset) {
  if (charset == Charset::Utf8) return cp850_to_utf8(cp850);
  std::string out;
  out.reserve(cp850.size());
  for (char c : cp850) out += cp850_glyph(static_cast<unsigned char>(c), charset);
  return out;
}

char upper_case(char c) { return static_cast<char>(kUpper[static_cast<uint8_t>(c)]); }

std::string upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_case(c);
  return out;
}

}  // namespace host
