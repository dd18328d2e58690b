// The ASCII helpers against every byte: only the 26 letters of each case change, so code page
// 850 letters (0x80 and up) and the punctuation beside the letters ('@', '[', '`', '{') stay.
#include <gtest/gtest.h>

#include <string>

#include "host/system/ascii.h"

namespace host {
namespace {

TEST(Ascii, OnlyTheTwentySixLettersChangeCase) {
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    size_t in_upper = upper.find(c);
    size_t in_lower = lower.find(c);
    EXPECT_EQ(ascii_upper(c), in_lower != std::string::npos ? upper[in_lower] : c) << byte;
    EXPECT_EQ(ascii_lower(c), in_upper != std::string::npos ? lower[in_upper] : c) << byte;
    EXPECT_EQ(is_ascii_letter(c), in_upper != std::string::npos || in_lower != std::string::npos)
        << byte;
    EXPECT_EQ(is_ascii_digit(c), byte >= 0x30 && byte <= 0x39) << byte;
  }
}

TEST(Ascii, TextKeepsItsOtherBytes) {
  EXPECT_EQ(ascii_upper("d:\\upload\\\x82t\x82.zip"), "D:\\UPLOAD\\\x82T\x82.ZIP");
  EXPECT_EQ(ascii_lower("PKZIP.EXE"), "pkzip.exe");
  EXPECT_TRUE(is_ascii("README.TXT"));
  EXPECT_TRUE(is_ascii(""));
  EXPECT_FALSE(is_ascii("CAF\x90.TXT"));
  EXPECT_FALSE(is_ascii("caf\xc3\xa9.txt"));
}

}  // namespace
}  // namespace host
