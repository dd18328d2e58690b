#include "host/system/code_page.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <optional>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/dos/folder_names.h"

namespace host {
namespace {

// glibc's iconv, an oracle that no one here wrote: converts `in`, putting one "?" for each
// character it cannot convert and for each broken UTF-8 sequence with its continuation bytes.
class Iconv {
 public:
  Iconv(const char* to, const char* from)
      : cd_(iconv_open(to, from)), from_utf8_(std::string(from) == "UTF-8") {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string operator()(std::string_view in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    std::array<char, 64> buffer;
    while (src_left > 0) {
      char* dst = buffer.data();
      size_t dst_left = buffer.size();
      size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
      out.append(buffer.data(), buffer.size() - dst_left);
      if (rc != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      out.push_back('?');
      ++src;
      --src_left;
      while (from_utf8_ && src_left > 0 && (static_cast<uint8_t>(*src) & 0xC0) == 0x80) {
        ++src;
        --src_left;
      }
    }
    return out;
  }

 private:
  iconv_t cd_;
  bool from_utf8_;
};

TEST(CodePage, EveryByteConvertsToUtf8AsIconvDoes) {
  Iconv oracle("UTF-8", "CP850");
  ASSERT_TRUE(oracle.ok());
  for (int b = 0; b < 256; ++b) {
    std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(cp850_to_utf8(byte), oracle(byte)) << "byte " << b;
  }
  std::string all;
  for (int b = 255; b >= 0; --b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(cp850_to_utf8(all), oracle(all));
  EXPECT_EQ(utf8_to_cp850(cp850_to_utf8(all)), all);
}

std::string utf8_of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    s += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    s += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return s;
}

TEST(CodePage, EveryCharacterConvertsFromUtf8AsIconvDoes) {
  Iconv oracle("CP850", "UTF-8");
  ASSERT_TRUE(oracle.ok());
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text = "a" + utf8_of(c) + "z";
    ASSERT_EQ(utf8_to_cp850(text), oracle(text))
        << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(CodePage, BrokenUtf8GivesOneQuestionMarkPerSequenceAsIconvDoes) {
  Iconv oracle("CP850", "UTF-8");
  ASSERT_TRUE(oracle.ok());
  std::vector<std::string> cases = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong, three bytes
      "\xE0\x9F\xBF",      // overlong just below U+0800
      "\xF0\x8F\xBF\xBF",  // overlong just below U+10000
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\xFF",
      "\x80\x80",          // continuation bytes alone
      "\xE2\x82",          // cut short at the end
      "\xE2\x82" "A",      // cut short by an ASCII byte
      "\xC3" "\xC3\xA9",   // a lead byte, then a whole character
  };
  for (const std::string& bytes : cases) {
    std::string text = "x" + bytes + "y";
    EXPECT_EQ(utf8_to_cp850(text), oracle(text)) << testing::PrintToString(bytes);
  }
  // Random byte strings drawn mostly from the bytes that make up UTF-8 sequences.
  const std::string alphabet = "a\x80\x8F\x90\x9F\xA0\xA9\xBF\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5";
  std::mt19937 random(850);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (size_t n = random() % 9; n > 0; --n) text.push_back(alphabet[random() % alphabet.size()]);
    ASSERT_EQ(utf8_to_cp850(text), oracle(text)) << testing::PrintToString(text);
  }
}

// The upper-casing rule written out byte by byte, not taken from the code: a-z to A-Z and these
// 32 code page 850 bytes to their capitals; every other byte stays as it is.
constexpr std::pair<unsigned char, unsigned char> kUpperCaseOf[] = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
    {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
    {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
    {0x97, 0xEB}, {0x98, 0x59}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0},
    {0xA3, 0xE9}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0xC6, 0xC7}, {0xE4, 0xE5},
    {0xE7, 0xE8}, {0xEC, 0xED},
};

std::array<unsigned char, 256> upper_case_table() {
  std::array<unsigned char, 256> upper{};
  for (int b = 0; b < 256; ++b) upper[b] = static_cast<unsigned char>(b);
  for (int b = 'a'; b <= 'z'; ++b) upper[b] = static_cast<unsigned char>(b - 'a' + 'A');
  for (auto [lower, capital] : kUpperCaseOf) upper[lower] = capital;
  return upper;
}

TEST(CodePage, EveryByteUpperCasesAsTheWrittenRuleSays) {
  ASSERT_EQ(std::size(kUpperCaseOf), 32u);
  const std::array<unsigned char, 256> upper = upper_case_table();
  std::string all, expected;
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(static_cast<unsigned char>(upper_case(static_cast<char>(b))), upper[b])
        << "byte 0x" << std::hex << b;
    all.push_back(static_cast<char>(b));
    expected.push_back(static_cast<char>(upper[b]));
  }
  EXPECT_EQ(upper_case(all), expected);
  // y with diaeresis and the two ordinal indicators have no capital of their own.
  EXPECT_EQ(upper_case("\x98\xA6\xA7"), "YAO");
}

// A host name is upper-cased by the same rule once iconv has brought it to code page 850, so
// "\u00ff.zip" is listed as Y.ZIP and "caf\u00e9.zip" as CAF\x90.ZIP.
TEST(CodePage, HostNamesUpperCaseByTheSameRule) {
  Iconv to_utf8("UTF-8", "CP850");
  ASSERT_TRUE(to_utf8.ok());
  const std::array<unsigned char, 256> upper = upper_case_table();
  for (int b = 1; b < 256; ++b) {
    std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(converted_host_name(to_utf8(byte)), std::string(1, static_cast<char>(upper[b])))
        << "byte 0x" << std::hex << b;
  }
}

TEST(CodePage, UpperCasesLettersAndAccentedLetters) {
  EXPECT_EQ(upper_case("readme.txt"), "README.TXT");
  EXPECT_EQ(upper_case(utf8_to_cp850("d\u00e9fectueux \u00e7a \u00f1")),
            utf8_to_cp850("D\u00c9FECTUEUX \u00c7A \u00d1"));
  EXPECT_EQ(upper_case("~!_-1{}"), "~!_-1{}");
}

// Each of the 128 high bytes in a set that may lack it: one byte always (a screen cell is one
// column); the set's own character where it has one, as iconv converts it; where iconv's
// transliteration is one character, that character.
TEST(CodePage, ShownInLatinAndAsciiOneCharacterPerByteAsIconvHasIt) {
  struct Case {
    Charset charset;
    const char* iconv_name;
  };
  const Case cases[] = {
      {Charset::Latin1, "ISO-8859-1"}, {Charset::Latin9, "ISO-8859-15"}, {Charset::Ascii, "ASCII"}};
  std::setlocale(LC_CTYPE, "C.UTF-8");  // iconv's transliteration comes from the locale
  for (const Case& c : cases) {
    Iconv exact(c.iconv_name, "CP850");
    Iconv transliterated((std::string(c.iconv_name) + "//TRANSLIT").c_str(), "CP850");
    ASSERT_TRUE(exact.ok() && transliterated.ok()) << c.iconv_name;
    for (int b = 0x80; b < 0x100; ++b) {
      std::string byte(1, static_cast<char>(b));
      std::string ours = cp850_glyph(static_cast<unsigned char>(b), c.charset);
      ASSERT_EQ(ours.size(), 1u) << c.iconv_name << " byte " << b;
      std::string theirs = exact(byte);
      if (theirs != "?") {
        EXPECT_EQ(ours, theirs) << c.iconv_name << " byte " << b;
        continue;
      }
      EXPECT_LT(static_cast<unsigned char>(ours[0]), 0x80) << c.iconv_name << " byte " << b;
      std::string look_alike = transliterated(byte);
      if (look_alike.size() == 1 && look_alike != "?") {
        EXPECT_EQ(ours, look_alike) << c.iconv_name << " byte " << b;
      }
    }
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(CodePage, TheBannerAndAccentsInEachSet) {
  struct Case {
    Charset charset;
    const char* cp850;
    const char* shown;
  };
  const Case cases[] = {
      {Charset::Utf8, "\xB3\xAB\x82", "\u2502\u00BD\u00E9"},
      {Charset::Latin1, "\xB3\xAB\x82", "|\xBD\xE9"},
      {Charset::Latin9, "\xB3\xAB\x82", "|%\xE9"},  // no one-half in Latin-9
      {Charset::Ascii, "\xB3\xAB\x82", "|%e"},
      {Charset::Ascii, "\xC9\xCD\xBB\xBA", "+=+|"},  // a double frame
      {Charset::Ascii, "* Skip A.ZIP\r\n", "* Skip A.ZIP\r\n"},
  };

  for (const Case& c : cases) {
    EXPECT_EQ(cp850_to(c.cp850, c.charset), c.shown) << c.shown;
  }
}

TEST(CodePage, CodesetNames) {
  struct Case {
    const char* name;
    Charset charset;
  };
  const Case cases[] = {
      {"UTF-8", Charset::Utf8},        {"utf8", Charset::Utf8},
      {"ISO-8859-1", Charset::Latin1}, {"iso88591", Charset::Latin1},
      {"ISO-8859-15", Charset::Latin9}, {"iso885915", Charset::Latin9},
      {"ANSI_X3.4-1968", Charset::Ascii}, {"KOI8-R", Charset::Ascii},
      {"", Charset::Ascii},
  };
  for (const Case& c : cases) EXPECT_EQ(charset_named(c.name), c.charset) << c.name;
}

// The locale's set, from an installed locale or from the name of one that is not; the
// program's own locale stays as it was.
TEST(CodePage, LocaleCharsetFromTheEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lang;
    Charset charset;
  };
  const Case cases[] = {
      {"C.UTF-8", nullptr, Charset::Utf8},
      {"C", "C.UTF-8", Charset::Ascii},
      {nullptr, "xx_YY.ISO-8859-15@euro", Charset::Latin9},  // not installed
      {nullptr, "xx_YY.UTF-8", Charset::Utf8},
      {nullptr, "xx_YY", Charset::Ascii},
      {nullptr, nullptr, Charset::Ascii},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto put = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  auto lc_all = saved("LC_ALL"), lc_ctype = saved("LC_CTYPE"), lang = saved("LANG");
  unsetenv("LC_CTYPE");
  std::string before = std::setlocale(LC_CTYPE, nullptr);
  for (const Case& c : cases) {
    put("LC_ALL", c.lc_all ? std::optional<std::string>(c.lc_all) : std::nullopt);
    put("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
    EXPECT_EQ(locale_charset(), c.charset) << (c.lc_all ? c.lc_all : "") << " " << (c.lang ? c.lang : "");
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
  }
  put("LC_ALL", lc_all);
  put("LC_CTYPE", lc_ctype);
  put("LANG", lang);
}

}  // namespace
}  // namespace host
