#pragma once
// Code page 850, the character set of all the program's text, and its upper-casing rule.
#include <string>
#include <string_view>

namespace host {

// Host text (UTF-8) to code page 850 and back. A character that code page 850
// lacks becomes "?" (and a byte that is not UTF-8 too), so a result is always there.
std::string utf8_to_cp850(std::string_view utf8);
std::string cp850_to_utf8(std::string_view cp850);

// The upper-casing rule: a-z to A-Z and the accented letters of code page 850 to their
// capitals; every other byte unchanged.
char upper_case(char c);
std::string upper_case(std::string_view text);

}  // namespace host
