// The screen's printing rules, checked against the cells of the in-memory video.
#include "run/console_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/run_error.h"
#include "support/memory_output.h"
#include "support/run_error_of.h"

using io::RunError;
using run::ConsoleScreen;
using run::ScreenPosition;

namespace {

using host::attribute;

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class ConsoleScreenTest : public testing::Test {
 protected:
  std::string row(int r) const { return trimmed(video_.row_text(r)); }

  host::Video video_;
  ConsoleScreen screen_{video_};
};

TEST_F(ConsoleScreenTest, PrintKeepsOrEndsTheLine) {
  screen_.clear();
  screen_.print("* Open config file... ");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{1, 23}));
  screen_.print_line("Ok!");
  EXPECT_EQ(row(1), "* Open config file... Ok!");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{2, 1}));
  EXPECT_EQ(video_.cursor_row(), 2);  // the video's cursor follows
  EXPECT_EQ(video_.cursor_column(), 1);
}

// The failure exit: from column 23 the 64-character message does not fit, so it starts on
// the next row rather than being split.
TEST_F(ConsoleScreenTest, TextThatDoesNotFitFromColumn23MovesToTheNextRow) {
  const std::string message = "* ERROR: config file not found or access denied!!! (TULVEXA.CNF)";
  ASSERT_EQ(message.size(), 64u);
  screen_.clear();
  screen_.print("* Open config file... ");
  screen_.print_line(message);
  EXPECT_EQ(row(1), "* Open config file...");
  EXPECT_EQ(row(2), message);
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{3, 1}));
}

TEST_F(ConsoleScreenTest, TextThatJustFitsStaysOnItsRow) {
  screen_.clear();
  screen_.print(std::string(22, 'a'));
  screen_.print(std::string(58, 'b'));  // columns 23-80
  EXPECT_EQ(row(1), std::string(22, 'a') + std::string(58, 'b'));
  EXPECT_EQ(row(2), "");
}

TEST_F(ConsoleScreenTest, LongTextFromColumn1ContinuesOnTheNextRows) {
  screen_.clear();
  screen_.print(std::string(80, 'x') + std::string(80, 'y') + "zz");
  EXPECT_EQ(row(1), std::string(80, 'x'));
  EXPECT_EQ(row(2), std::string(80, 'y'));
  EXPECT_EQ(row(3), "zz");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{3, 3}));
}

TEST_F(ConsoleScreenTest, SeventyNineSpacesLeaveTheCursorInColumn80) {
  screen_.clear();
  screen_.move_cursor({16, 1});
  screen_.print(std::string(79, ' '));
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{16, 80}));
}

// After column 80 the move to the next row waits for the next character or line end.
TEST_F(ConsoleScreenTest, AFullRowAndALineEndAdvanceOneRowOnly) {
  screen_.clear();
  screen_.print(std::string(80, 'x'));
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{2, 1}));
  EXPECT_EQ(video_.cursor_row(), 1);  // still shown at the end of the full row
  EXPECT_EQ(video_.cursor_column(), 80);
  screen_.line_end();
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{2, 1}));
  screen_.print("next");
  EXPECT_EQ(row(2), "next");
}

TEST_F(ConsoleScreenTest, AFullRowThenMoreTextGoesOnAtColumn1) {
  screen_.clear();
  screen_.print(std::string(80, 'x'));
  screen_.print(" Ok!");  // not at column 1 (the row is full): moves, and fits there
  EXPECT_EQ(row(2), " Ok!");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{2, 5}));
}

TEST_F(ConsoleScreenTest, ALineEndOnRow24ScrollsTheWindowAndLeavesRow25) {
  screen_.clear();
  screen_.move_cursor({1, 1});
  screen_.print("top");
  screen_.move_cursor({2, 1});
  screen_.print("second");
  screen_.move_cursor({25, 1});
  screen_.print("row 25");
  screen_.set_color(ConsoleScreen::kBrightWhite);
  screen_.move_cursor({24, 1});
  screen_.print_line("bottom");
  EXPECT_EQ(row(1), "second");
  EXPECT_EQ(row(23), "bottom");
  EXPECT_EQ(row(24), "");
  EXPECT_EQ(video_.cell(24, 1).attr, attribute(15));  // the new row in the current colour
  EXPECT_EQ(row(25), "row 25");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{24, 1}));
  EXPECT_EQ(screen_.scrolls(), 1);
}

TEST_F(ConsoleScreenTest, AFullRow24ScrollsOnlyWithTheNextCharacter) {
  screen_.clear();
  screen_.move_cursor({24, 1});
  screen_.print(std::string(80, 'x'));
  EXPECT_EQ(screen_.scrolls(), 0);
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{24, 1}));
  screen_.print("y");
  EXPECT_EQ(screen_.scrolls(), 1);
  EXPECT_EQ(row(23), std::string(80, 'x'));
  EXPECT_EQ(row(24), "y");
}

TEST_F(ConsoleScreenTest, ALineEndOnRow25ScrollsTheWindowAndRow25Stays) {
  screen_.clear();
  screen_.move_cursor({24, 1});
  screen_.print("window bottom");
  screen_.move_cursor({25, 1});
  screen_.print_line("outside");
  EXPECT_EQ(row(23), "window bottom");
  EXPECT_EQ(row(25), "outside");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{24, 1}));
}

TEST_F(ConsoleScreenTest, ClearBlanksEverythingInTheCurrentColourAndHomesTheCursor) {
  screen_.print("something");
  screen_.move_cursor({25, 80});
  screen_.print("z");
  screen_.set_color(ConsoleScreen::kBrightWhite);
  screen_.clear();
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(row(r), "") << r;
  EXPECT_EQ(video_.cell(25, 80).attr, attribute(15));
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{1, 1}));
}

TEST_F(ConsoleScreenTest, TextTakesTheColourInForceWhenPrinted) {
  screen_.clear();
  screen_.set_color(ConsoleScreen::kBrightWhite);
  screen_.print("A");
  screen_.set_color(ConsoleScreen::kLightGrey);
  screen_.print("B");
  EXPECT_EQ(video_.cell(1, 1).attr, attribute(15));
  EXPECT_EQ(video_.cell(1, 2).attr, attribute(7));
}

TEST_F(ConsoleScreenTest, OutOfRangeCursorOrColourIsAnIllegalFunctionCall) {
  for (ScreenPosition bad :
       {ScreenPosition{0, 1}, ScreenPosition{26, 1}, ScreenPosition{1, 0}, ScreenPosition{1, 81}}) {
    EXPECT_EQ(error_of([&] { screen_.move_cursor(bad); }), host::DosError::IllegalFunctionCall)
        << bad.row << "," << bad.column;
  }
  EXPECT_THROW(screen_.set_color(16), RunError);
  EXPECT_THROW(screen_.set_color(-1), RunError);
}

TEST_F(ConsoleScreenTest, BeepGoesToTheVideoAndLeavesTheCursor) {
  screen_.clear();
  screen_.print("ab");
  screen_.beep();
  EXPECT_EQ(video_.beeps(), 1);
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{1, 3}));
  EXPECT_EQ(row(1), "ab");
}

// Two archives in a row: the second message replaces the first on the status row, and
// nothing of the longer earlier text is left.
TEST_F(ConsoleScreenTest, StatusRowMessagesReplaceEachOther) {
  screen_.clear();
  const ScreenPosition status{16, 1};
  screen_.write_status(status, "* ADD .ZIP comment to A-VERY-LONG-NAME.ZIP...", false);
  screen_.print_line(" Ok!");
  screen_.write_status(status, "* Skip B.ZIP", true);
  EXPECT_EQ(row(16), "* Skip B.ZIP");
  EXPECT_EQ(row(17), "");
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{17, 1}));
}

TEST_F(ConsoleScreenTest, StatusRowWithOkThatDoesNotFitGoesOnTheNextRow) {
  screen_.clear();
  const ScreenPosition status{16, 1};
  std::string message = "* ADD internal publicity to " + std::string(47, 'N') + "...";  // 78
  screen_.write_status(status, message, false);
  screen_.print_line(" Ok!");
  EXPECT_EQ(row(16), message);
  EXPECT_EQ(row(17), " Ok!");
}

// With the status row on row 24 every message that ends its line scrolls the window, so the
// earlier messages move up one row each instead of being wiped.
TEST_F(ConsoleScreenTest, StatusRowOnRow24Scrolls) {
  screen_.clear();
  const ScreenPosition status{24, 1};
  screen_.write_status(status, "* Skip A.ZIP", true);
  screen_.write_status(status, "* Skip B.ZIP", true);
  screen_.write_status(status, "* Skip C.ZIP", true);
  EXPECT_EQ(row(21), "* Skip A.ZIP");
  EXPECT_EQ(row(22), "* Skip B.ZIP");
  EXPECT_EQ(row(23), "* Skip C.ZIP");
  EXPECT_EQ(row(24), "");
}

TEST_F(ConsoleScreenTest, EchoRunsOnOverTheRowsWithoutTheFitRule) {
  screen_.clear();
  screen_.move_cursor({1, 75});
  screen_.echo("abcdefgh");
  EXPECT_EQ(row(1), std::string(74, ' ') + "abcdef");
  EXPECT_EQ(row(2), "gh");
  screen_.echo_line_end();
  EXPECT_EQ(screen_.cursor(), (ScreenPosition{3, 1}));
}

// The banner, line by line: sizes, fills and colours are fixed; the logo is ours.
TEST(ConsoleScreenBanner, SizesFillsAndColours) {
  host::Video video;
  MemoryOutput log;
  ASSERT_NE(log.file(), nullptr);
  // Drawn twice: on the screen for the cells, into a log for the exact bytes of each line.
  ConsoleScreen screen(video);
  screen.show_banner();
  host::Video unused;
  ConsoleScreen logged(unused, log.file());
  logged.show_banner();
  std::string bytes = log.bytes();

  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], std::string(27, ' ') + "TULVEXA v1.O");
  EXPECT_EQ(lines[1].size(), 65u);
  EXPECT_EQ(lines[1].substr(0, 14), std::string(14, ' '));
  EXPECT_NE(lines[1][14], ' ');
  EXPECT_EQ(lines[1].back(), '_');
  EXPECT_EQ(lines[1].find_first_not_of(" _"), std::string::npos);  // only tops, underscores
  for (int i = 2; i <= 7; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const std::string& line = lines[i];
    ASSERT_EQ(line.size(), 79u);
    std::string fill(14, i == 2 ? '=' : '\xAB');
    EXPECT_EQ(line.substr(0, 14), fill);
    EXPECT_EQ(line.substr(65), fill);
    EXPECT_NE(line[14], fill[0]);  // the fill ends where the logo begins
    EXPECT_EQ(line.substr(14, 51).find_first_not_of(" _/\\'(\xB3"), std::string::npos);
  }
  const std::string& rule = lines[8];
  ASSERT_EQ(rule.size(), 79u);
  EXPECT_EQ(rule.substr(0, 2), "=[");
  EXPECT_EQ(rule.substr(79 - 14), "[BBS UTILITY]=");
  std::string::size_type credit_end = rule.find(']');
  EXPECT_NE(rule.find("\\/", credit_end), std::string::npos);
  std::string rest = rule.substr(credit_end + 1, 79 - 14 - credit_end - 1);
  EXPECT_EQ(rest.find_first_not_of("=\\/"), std::string::npos) << rest;
  EXPECT_EQ(lines[9], "");

  // On the screen: the same lines, in colour 15, and colour 7 afterwards.
  for (int r = 1; r <= 10; ++r) {
    std::string shown = trimmed(video.row_text(r));
    EXPECT_EQ(shown, trimmed(lines[r - 1])) << r;
    for (int c = 1; c <= static_cast<int>(shown.size()); ++c) {
      ASSERT_EQ(video.cell(r, c).attr, attribute(15)) << r << "," << c;
    }
  }
  EXPECT_EQ(screen.cursor(), (ScreenPosition{11, 1}));
  screen.print("after");
  EXPECT_EQ(video.cell(11, 1).attr, attribute(7));
}

// Redirected output: printed text goes to the file as stored, with CR LF line ends; the
// screen keeps its cells and cursor, and clearing, colour, moves and beeps act on it.
TEST(ConsoleScreenRedirected, PrintedTextGoesToTheOutputAsCodePage850WithCrLf) {
  host::Video video;
  MemoryOutput out;
  ASSERT_NE(out.file(), nullptr);
  {
    ConsoleScreen screen(video, out.file());
    EXPECT_TRUE(screen.output_redirected());
    screen.clear();
    screen.move_cursor({5, 10});
    screen.print("* Open config file... ");
    screen.print_line("* ERROR: config file not found or access denied!!! (TULVEXA.CNF)");
    screen.print_line("d\x82" "but \xB3");
    screen.beep();
    EXPECT_EQ(screen.cursor(), (ScreenPosition{5, 10}));
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(trimmed(video.row_text(r)), "") << r;
    EXPECT_EQ(video.beeps(), 1);
    screen.echo("typed");  // the line editor's echo still shows on the screen
    EXPECT_EQ(trimmed(video.row_text(5)), std::string(9, ' ') + "typed");
  }
  EXPECT_EQ(out.bytes(),
            "* Open config file... * ERROR: config file not found or access denied!!! "
            "(TULVEXA.CNF)\r\nd\x82" "but \xB3\r\n");
}

}  // namespace
