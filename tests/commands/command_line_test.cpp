/*
 * Checks the text side of the interpreter without running anything: a line becomes a Command tree
 * or is refused, and the words of a tail are put together again or cut down to the line after the
 * switch. The parser's tables build the expected tree with simple, if_exist and the redirection
 * helpers and compare it whole, so an extra word, a lost redirection or a wrong nesting fails
 * alike.
 */
#include "command/command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace command {
namespace {

using Words = std::vector<std::string>;
using Redirs = std::vector<Redirection>;

Redirection out(std::string target) { return {RedirectKind::Output, std::move(target)}; }
Redirection append(std::string target) { return {RedirectKind::Append, std::move(target)}; }
Redirection in(std::string target) { return {RedirectKind::Input, std::move(target)}; }

// The two empty braces are the fields an "if" would fill: a plain command has no condition and
// nothing in then.
Command simple(std::string word, Words arguments, Redirs redirections = {}) {
  return Command{std::move(word), std::move(arguments), std::move(redirections), {}, {}};
}

// The guarded command goes whole into then, with its own words and redirections, and the outer
// command keeps none; calling this inside itself gives the nested ifs.
Command if_exist(std::string pattern, Command then, bool negated = false) {
  Command command;
  command.word = "if";
  command.condition = ExistTest{negated, std::move(pattern)};
  command.then.push_back(std::move(then));
  return command;
}

struct LineCase {
  const char* line;
  Command expected;
};

// Test names show the line, control and code page bytes escaped.
void PrintTo(const LineCase& c, std::ostream* os) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *os << '"';
  // Bytes are read as unsigned so that those from 128 up index kHex rightly: 0x82 is shown by
  // kHex[8] and kHex[2] as 82, and a tab as 09.
  for (unsigned char ch : std::string_view(c.line)) {
    if (ch >= 32 && ch < 127) {
      *os << ch;
    } else {
      *os << "\\x" << kHex[ch >> 4] << kHex[ch & 15];
    }
  }
  *os << '"';
}

class ParsesLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParsesLine, IntoWordsAndRedirections) {
  ParsedLine parsed = parse_command_line(GetParam().line);
  // ASSERT stops here on a refused line, whose command would only add a second, misleading
  // difference.
  ASSERT_TRUE(parsed.ok) << GetParam().line;
  EXPECT_EQ(parsed.command, GetParam().expected) << GetParam().line;
}

// The five lines a run hands over, then the variants that DOS takes the same way.
INSTANTIATE_TEST_SUITE_P(
    RunLines, ParsesLine,
    ::testing::Values(
        LineCase{"if exist d:\\upload\\*.zip attrib -r d:\\upload\\*.zip > nul",
                 if_exist("d:\\upload\\*.zip",
                          simple("attrib", {"-r", "d:\\upload\\*.zip"}, {out("nul")}))},
        LineCase{"if exist D:\\UP\\*.zip dir D:\\UP\\*.zip /B > dir.$$$",
                 if_exist("D:\\UP\\*.zip",
                          simple("dir", {"D:\\UP\\*.zip", "/B"}, {out("dir.$$$")}))},
        LineCase{"copy /Y C:\\ADS\\PROMO.TXT Q7ZK03LB.TXT > nul",
                 simple("copy", {"/Y", "C:\\ADS\\PROMO.TXT", "Q7ZK03LB.TXT"}, {out("nul")})},
        LineCase{"pkzip -k D:\\UP\\FILE.ZIP Q7ZK03LB.TXT > nul",
                 simple("pkzip", {"-k", "D:\\UP\\FILE.ZIP", "Q7ZK03LB.TXT"}, {out("nul")})},
        LineCase{"pkzip -k D:\\UP\\FILE.ZIP -z < c:\\pcb\\main\\kelvadro.txt >> nul",
                 simple("pkzip", {"-k", "D:\\UP\\FILE.ZIP", "-z"},
                        {in("c:\\pcb\\main\\kelvadro.txt"), append("nul")})}));

// A blank line is a valid, empty Command and not an error. Several redirections stay in the order
// written: "dir > A > B" keeps both outputs, A before B, and parsing drops neither.
INSTANTIATE_TEST_SUITE_P(
    Variants, ParsesLine,
    ::testing::Values(
        LineCase{"", Command{}},
        LineCase{"   \t ", Command{}},
        LineCase{"dir", simple("dir", {})},
        LineCase{"  dir   A.ZIP\t/B  ", simple("dir", {"A.ZIP", "/B"})},
        // Redirections glued to words or names, before, between and after the words.
        LineCase{"dir A /B>L", simple("dir", {"A", "/B"}, {out("L")})},
        LineCase{"dir A /B >>L", simple("dir", {"A", "/B"}, {append("L")})},
        LineCase{">L dir A", simple("dir", {"A"}, {out("L")})},
        LineCase{"pkzip -z<C.TXT>>nul X.ZIP",
                 simple("pkzip", {"-z", "X.ZIP"}, {in("C.TXT"), append("nul")})},
        LineCase{"dir > A > B", simple("dir", {}, {out("A"), out("B")})},
        LineCase{"dir >A<B", simple("dir", {}, {out("A"), in("B")})},
        // Keywords are case-blind; the words keep their case.
        LineCase{"IF EXIST X.ZIP DIR X.ZIP", [] {
                   Command c = if_exist("X.ZIP", simple("DIR", {"X.ZIP"}));
                   // if_exist writes the word in lower case, whereas the parser keeps it as typed.
                   c.word = "IF";
                   return c;
                 }()},
        LineCase{"if not exist X attrib +r Y", if_exist("X", simple("attrib", {"+r", "Y"}), true)},
        LineCase{"if exist A if exist B dir C > L",
                 if_exist("A", if_exist("B", simple("dir", {"C"}, {out("L")})))},
        // A redirection in front of the guarded command still belongs to it.
        LineCase{"if exist A >L dir A", if_exist("A", simple("dir", {"A"}, {out("L")}))},
        // Quotes, semicolons, ampersands and dollars are plain characters here.
        LineCase{"x \"a b\" ;&$(y)", simple("x", {"\"a", "b\"", ";&$(y)"})},
        // Code page 850 bytes are word characters.
        LineCase{"dir \x82t\x82.ZIP", simple("dir", {"\x82t\x82.ZIP"})},
        // The line ends at CR or LF: whatever follows is not run.
        LineCase{"dir A\r\ndel B", simple("dir", {"A"})},
        LineCase{"dir A\nformat c:", simple("dir", {"A"})},
        // "iffy" is a word of its own, not "if".
        LineCase{"iffy exist A B", simple("iffy", {"exist", "A", "B"})}));

TEST(ParseCommandLine, RefusesWhatItCannotRun) {
  for (const char* line : {
           "dir >",            // no file after ">"
           "dir > ",           //
           "dir >>",           //
           "pkzip x <",        //
           "dir > | L",        //
           "dir | more",       // pipes are not supported
           "if",               // an "if" without its test
           "if exist",         //
           "if exist X",       // a test that guards nothing
           "if exist X > L",   //
           "if not X dir",     //
           "if errorlevel 1 dir",
           "if a==a dir",
           "if exist A if exist B",
       }) {
    // In "if exist A if exist B" the outer test does guard a command, but the inner one guards
    // nothing, and that makes the whole line fail.
    EXPECT_FALSE(parse_command_line(line).ok) << line;
  }
}

TEST(LineOfTail, TakesTheLineAfterTheSwitch) {
  struct Case {
    const char* tail;
    std::optional<std::string> line;
  };
  // An empty string means the switch was there with nothing after it; nullopt means there was no
  // switch. Just one blank after the switch is dropped, so "/C" followed by two blanks and "dir"
  // still leaves one blank in front of "dir".
  for (const Case& c : std::vector<Case>{
           {"/C dir A /B > L", "dir A /B > L"},
           {"/c dir A", "dir A"},
           {"  /C  dir", " dir"},
           {"/Cdir", "dir"},
           {"/C", ""},
           {"/C ", ""},
           {"", std::nullopt},
           {"dir A", std::nullopt},
           {"/K dir", std::nullopt},
           {"C dir", std::nullopt},
       }) {
    EXPECT_EQ(line_of_tail(c.tail), c.line) << c.tail;
  }
}

TEST(JoinTail, GivesTheSameLineHoweverTheWordsAreSplit) {
  // Entry 0 is the program's name and is skipped; the rest are joined by one blank. The count, not
  // the array, sets what is taken: join_tail(1, one) sees only the name and gives an empty tail.
  const char* two[] = {"command", "/C", "if exist X dir X /B > L"};
  const char* one[] = {"command", "/C if exist X dir X /B > L"};
  const char* many[] = {"command", "/C", "if", "exist", "X", "dir", "X", "/B", ">", "L"};
  EXPECT_EQ(join_tail(3, two), "/C if exist X dir X /B > L");
  EXPECT_EQ(join_tail(2, one), join_tail(3, two));
  EXPECT_EQ(join_tail(10, many), join_tail(3, two));
  EXPECT_EQ(join_tail(1, one), "");
}

}  // namespace
}  // namespace command
