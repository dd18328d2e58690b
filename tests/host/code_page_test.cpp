#include "host/code_page.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace host {
namespace {

// glibc's iconv, an oracle that no one here wrote: converts `in`, putting one "?" for each
// character it cannot convert and for each broken UTF-8 sequence with its continuation bytes.
class Iconv {
 public:
  Iconv(const char* to, const char* from)
      : cd_(iconv_open(to, from)), from_utf8_(std::string(from) == "UTF-8") {}
  ~Iconv() { iconv_close(cd_); }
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

TEST(CodePage, UpperCasesLettersAndAccentedLetters) {
  EXPECT_EQ(upper_case("readme.txt"), "README.TXT");
  EXPECT_EQ(upper_case(utf8_to_cp850("d\u00e9fectueux \u00e7a \u00f1")),
            utf8_to_cp850("D\u00c9FECTUEUX \u00c7A \u00d1"));
  EXPECT_EQ(upper_case("~!_-1{}"), "~!_-1{}");
}

}  // namespace
}  // namespace host
