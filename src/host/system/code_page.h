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

// The character sets a terminal may show the text in. Any other is taken as ASCII.
enum class Charset { Utf8, Latin1, Latin9, Ascii };

// The set a codeset name stands for ("UTF-8", "ISO-8859-1", "ISO-8859-15", "ANSI_X3.4-1968",
// also as locale names spell them: "utf8", "iso885915"); Ascii for anything else.
Charset charset_named(std::string_view codeset);
// The set of the locale that the environment selects for LC_CTYPE (LC_ALL, LC_CTYPE, LANG).
// The program's own locale is left as it was.
Charset locale_charset();

// How one code page 850 byte looks in `charset`: the same character where the set has it,
// else one look-alike ASCII character (a box line "|", "+" or "-", an accented letter its
// bare letter), so that every byte still takes one column. Control bytes are kept.
std::string cp850_glyph(unsigned char byte, Charset charset);
std::string cp850_to(std::string_view cp850, Charset charset);

}  // namespace host
