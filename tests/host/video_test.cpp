// The cell model, and what the terminal renderer sends for it.
#include "host/console/video.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using host::attribute;
using host::Cell;
using host::Video;

// Collects what a terminal video writes, one entry per write.
class RecordingTerminal : public host::TerminalSink {
 public:
  RecordingTerminal() = default;
  explicit RecordingTerminal(host::TerminalTraits traits) : traits_(traits) {}
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  void set_resting_row(int row) override { resting_row = row; }
  host::TerminalTraits traits() const override { return traits_; }
  host::TerminalTraits traits_;
  int resting_row = 0;
  std::string all() const {
    std::string joined;
    for (const auto& w : writes) joined += w;
    return joined;
  }
  std::vector<std::string> writes;
};

TEST(VideoModel, StartsBlankLightGreyWithTheCursorHomeAndShown) {
  Video video;
  EXPECT_EQ(video.cell(1, 1), (Cell{' ', attribute(7)}));
  EXPECT_EQ(video.cell(25, 80), (Cell{' ', attribute(7)}));
  EXPECT_EQ(video.cursor_row(), 1);
  EXPECT_EQ(video.cursor_column(), 1);
  EXPECT_TRUE(video.cursor_shown());
  EXPECT_FALSE(video.on_terminal());
}

TEST(VideoModel, WriteStaysOnItsRowAndStopsAtColumn80) {
  Video video;
  video.write(3, 78, "ABCDE", attribute(15));
  EXPECT_EQ(video.cell(3, 78), (Cell{'A', attribute(15)}));
  EXPECT_EQ(video.cell(3, 80), (Cell{'C', attribute(15)}));
  EXPECT_EQ(video.cell(4, 1), (Cell{' ', attribute(7)}));
  // Outside the screen nothing is stored and nothing breaks.
  video.write(26, 1, "X", attribute(7));
  video.write(0, 1, "X", attribute(7));
  EXPECT_EQ(video.cell(26, 1), Cell{});
}

TEST(VideoModel, ScrollUpMovesRowsAndBlanksTheLastWithTheGivenColour) {
  Video video;
  video.write(1, 1, "first", attribute(7));
  video.write(2, 1, "second", attribute(7));
  video.write(24, 1, "bottom", attribute(7));
  video.write(25, 1, "status", attribute(7));
  video.scroll_up(1, 24, attribute(15));
  EXPECT_EQ(video.row_text(1).substr(0, 6), "second");
  EXPECT_EQ(video.row_text(23).substr(0, 6), "bottom");
  EXPECT_EQ(video.row_text(24), std::string(80, ' '));
  EXPECT_EQ(video.cell(24, 1).attr, attribute(15));
  EXPECT_EQ(video.row_text(25).substr(0, 6), "status");  // outside the scrolled rows
}

TEST(VideoModel, FillBlanksRowsAndCursorIsClamped) {
  Video video;
  video.write(5, 1, "text", attribute(7));
  video.fill(1, 25, attribute(15));
  EXPECT_EQ(video.cell(5, 1), (Cell{' ', attribute(15)}));
  video.set_cursor(30, 0);
  EXPECT_EQ(video.cursor_row(), 25);
  EXPECT_EQ(video.cursor_column(), 1);
}

TEST(VideoModel, BeepsAreCountedInMemory) {
  Video video;
  video.beep();
  video.beep();
  EXPECT_EQ(video.beeps(), 2);
}

TEST(VideoRenderer, NothingIsDrawnBeforeTheFirstChange) {
  RecordingTerminal terminal;
  Video video(terminal);
  EXPECT_TRUE(terminal.writes.empty());
}

TEST(VideoRenderer, ColoursAreBrightWhiteAndLightGreyOnBlack) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.write(1, 1, "A", attribute(15));
  EXPECT_NE(terminal.all().find("\x1b[97;40mA"), std::string::npos) << terminal.all();
  video.write(2, 1, "B", attribute(7));
  EXPECT_NE(terminal.all().find("\x1b[37;40mB"), std::string::npos) << terminal.all();
}

TEST(VideoRenderer, CodePage850IsShownAsUtf8) {
  struct Case {
    const char* cp850;
    const char* utf8;
  };
  const Case cases[] = {
      {"\xB3", "\u2502"},  // the logo's vertical line
      {"\xAB", "\u00BD"},  // the banner's fill
      {"\x82", "\u00E9"},  // e acute
      {"\x8A", "\u00E8"},  // e grave
  };
  for (const Case& c : cases) {
    RecordingTerminal terminal;
    Video video(terminal);
    video.write(1, 1, c.cp850, attribute(7));
    EXPECT_NE(terminal.all().find(c.utf8), std::string::npos) << c.utf8;
  }
}

TEST(VideoRenderer, ABatchIsOneWrite) {
  RecordingTerminal terminal;
  Video video(terminal);
  {
    Video::Batch batch(video);
    video.write(1, 1, "one", attribute(7));
    video.write(2, 1, "two", attribute(7));
    video.set_cursor(2, 4);
    EXPECT_TRUE(terminal.writes.empty());
  }
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_NE(terminal.writes[0].find("one"), std::string::npos);
  EXPECT_NE(terminal.writes[0].find("two"), std::string::npos);
}

// The terminal must never scroll or wrap by itself: positions are always explicit and no
// line feed or carriage return is ever sent, not even for the last cell of the screen.
TEST(VideoRenderer, NeverSendsLineFeedsAndPlacesTheLastCellExplicitly) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.fill(1, 25, attribute(7));
  video.write(25, 80, "Z", attribute(7));
  video.write(24, 1, std::string(80, 'x'), attribute(7));
  video.scroll_up(1, 24, attribute(7));
  video.redraw();
  std::string out = terminal.all();
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.find("\x1b[25;80HZ"), std::string::npos);
}

TEST(VideoRenderer, ScrollIsDrawnAgainNotLeftToTheTerminal) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.write(2, 1, "moves up", attribute(7));
  terminal.writes.clear();
  video.scroll_up(1, 24, attribute(7));
  std::string out = terminal.all();
  EXPECT_NE(out.find("\x1b[1;1H"), std::string::npos);
  EXPECT_NE(out.find("moves up"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[25;1H"), std::string::npos);  // row 25 is not part of it
  EXPECT_EQ(out.find("\x1bM"), std::string::npos);       // no reverse index or
  EXPECT_EQ(out.find("\x1b[S"), std::string::npos);      // scroll-up sequence
}

TEST(VideoRenderer, RedrawClearsTheTerminalAndDrawsEveryRowAndTheCursor) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.write(10, 5, "kept", attribute(15));
  video.set_cursor(12, 7);
  terminal.writes.clear();
  video.redraw();
  ASSERT_EQ(terminal.writes.size(), 1u);
  const std::string& out = terminal.writes[0];
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_NE(out.find("\x1b[" + std::to_string(row) + ";1H"), std::string::npos) << row;
  }
  EXPECT_NE(out.find("kept"), std::string::npos);
  EXPECT_NE(out.rfind("\x1b[12;7H"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos);  // the cursor is shown again
}

TEST(VideoRenderer, CursorVisibilityAndBell) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.show_cursor(false);
  EXPECT_NE(terminal.all().find("\x1b[?25l"), std::string::npos);
  video.beep();
  EXPECT_NE(terminal.all().find('\a'), std::string::npos);
  EXPECT_EQ(video.beeps(), 1);
}

TEST(VideoRenderer, ControlBytesInCellsAreShownAsBlanks) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.write(1, 1,
              std::string("a\x1b"
                          "b\x07"
                          "c",
                          5),
              attribute(7));
  std::string out = terminal.all();
  EXPECT_NE(out.find("a b c"), std::string::npos);
  EXPECT_EQ(out.find('\a'), std::string::npos);
}

// Where the shell's prompt will come once the program ends: below its last words, below the
// whole screen only when row 25 is used.
TEST(VideoRenderer, TellsTheTerminalTheRowBelowWhatItShows) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.fill(1, 25, attribute(7));
  EXPECT_EQ(terminal.resting_row, 1);
  video.write(17, 1, "* THE END", attribute(7));
  EXPECT_EQ(terminal.resting_row, 18);
  video.set_cursor(20, 1);  // the cursor on an empty row further down
  EXPECT_EQ(terminal.resting_row, 20);
  video.write(25, 80, "Z", attribute(7));
  EXPECT_EQ(terminal.resting_row, 26);
}

using host::Charset;
using host::TerminalTraits;

TEST(TerminalTraits, FromTheEnvironmentAndTheSize) {
  struct Case {
    const char* no_color;
    const char* term;
    int rows, columns;
    bool colour, screen;
  };
  const Case cases[] = {
      {nullptr, "xterm", 25, 80, true, true},  {"", "xterm", 25, 80, true, true},
      {"1", "xterm", 25, 80, false, true},     {"no", "xterm", 50, 132, false, true},
      {nullptr, "dumb", 25, 80, true, false},  {nullptr, nullptr, 25, 80, true, false},
      {nullptr, "", 25, 80, true, false},
      {nullptr, "xterm", 24, 80, true, false}, {nullptr, "xterm", 25, 79, true, false},
      {nullptr, "xterm", 20, 60, true, false}, {nullptr, "xterm", 0, 0, true, true},
  };
  for (const Case& c : cases) {
    TerminalTraits traits =
        host::terminal_traits(c.no_color, c.term, c.rows, c.columns, Charset::Latin1);
    EXPECT_EQ(traits, (TerminalTraits{c.colour, c.screen, Charset::Latin1}))
        << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-") << " " << c.rows
        << "x" << c.columns;
  }
}

// NO_COLOR: the same screen, the same moves, no colour at all.
TEST(VideoRenderer, WithoutColourTheSameScreenHasNoSgrColour) {
  RecordingTerminal coloured, plain(TerminalTraits{false, true, Charset::Utf8});
  for (RecordingTerminal* terminal : {&coloured, &plain}) {
    Video video(*terminal);
    video.fill(1, 25, attribute(7));
    video.write(1, 28, "TULVEXA", attribute(15));
    video.write(2, 1, "* Skip", attribute(7, 1));
    video.redraw();
  }
  EXPECT_NE(coloured.all().find("\x1b[97;40m"), std::string::npos);
  std::string out = plain.all();
  // Every SGR sent is the reset.
  std::regex sgr("\x1b\\[[0-9;]*m");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), sgr); it != std::sregex_iterator(); ++it)
    EXPECT_EQ(it->str(), "\x1b[0m");
  EXPECT_NE(out.find("\x1b[1;28HTULVEXA"), std::string::npos);
  EXPECT_NE(out.find("\x1b[2;1H* Skip"), std::string::npos);
}

TEST(VideoRenderer, CodePage850IsShownInTheTerminalsCharacterSet) {
  struct Case {
    Charset charset;
    const char* shown;
  };
  const Case cases[] = {{Charset::Latin1, "|\xBD\xE9"}, {Charset::Latin9, "|%\xE9"},
                        {Charset::Ascii, "|%e"}};
  for (const Case& c : cases) {
    RecordingTerminal terminal(TerminalTraits{true, true, c.charset});
    Video video(terminal);
    video.write(1, 1, "\xB3\xAB\x82", attribute(7));
    EXPECT_NE(terminal.all().find(std::string("m") + c.shown), std::string::npos) << c.shown;
  }
}

// A terminal without a screen: the printed text line by line as redirected output has it,
// and nothing else but the typed line.
class LinesTerminal : public ::testing::Test {
 protected:
  RecordingTerminal terminal{TerminalTraits{true, false, Charset::Latin1}};
  Video video{terminal};
  void print(std::string_view text) { print_to(video, text); }
  static void print_to(Video& video, std::string_view text) {
    std::FILE* out = video.line_output();
    ASSERT_NE(out, nullptr);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
};

TEST_F(LinesTerminal, PrintedTextOnlyNoMovesNoClearingNoColour) {
  video.fill(1, 25, attribute(7));
  video.scroll_up(1, 24, attribute(7));
  video.set_cursor(5, 1);
  video.redraw();
  print("        TULVEXA v1.O\r\n\xB3\xAB\r\n");
  EXPECT_EQ(terminal.all(), "        TULVEXA v1.O\r\n|\xBD\r\n");
}

// The blanks that wipe a status row on a screen would push the message past the terminal's
// edge; other blanks at a line's start (the banner's) stay.
TEST_F(LinesTerminal, TheStatusRowWipeIsLeftOut) {
  print(std::string(79, ' '));
  print("* Skip A.ZIP\r\n");
  print(std::string(78, ' ') + "x\r\n");
  print(std::string(79, ' ') + "\r\n");
  EXPECT_EQ(terminal.all(), "* Skip A.ZIP\r\n" + std::string(78, ' ') + "x\r\n\r\n");
}

// The line being typed is kept up to date on the terminal's own line with backspaces: each
// step shows what the keys did, and printed text then takes the typed line's place.
TEST_F(LinesTerminal, TheTypedLineFollowsItsEditsWithBackspaces) {
  struct Step {
    const char* row_text;  // the typed line as the screen holds it from column 20
    int cursor_column;
    const char* sent;
  };
  const Step steps[] = {
      {"D:\\UPLX", 27, "D:\\UPLX"},
      {"D:\\UPL ", 26, "\b \b"},      // Backspace
      {"D:\\UPLOAD", 29, "OAD"},
      {"D:\\UPLOAD", 20, "\b\b\b\b\b\b\b\b\b"},  // Home
      {"E:\\UPLOAD", 21, "E"},                  // typed over
      {"E:\\UPLOAD ", 29, ":\\UPLOAD"},         // End
  };
  // Checked one step at a time: a batch sends its step in one write.
  RecordingTerminal fresh{TerminalTraits{true, false, Charset::Latin1}};
  Video replay(fresh);
  for (const Step& step : steps) {
    fresh.writes.clear();
    {
      Video::Batch batch(replay);
      replay.write(3, 20, step.row_text, attribute(7));
      replay.set_cursor(3, step.cursor_column);
    }
    EXPECT_EQ(fresh.all(), step.sent) << step.row_text << " at " << step.cursor_column;
  }
  fresh.writes.clear();
  print_to(replay, "E:\\UPLOAD\r\n");
  EXPECT_EQ(fresh.all(), std::string(9, '\b') + std::string(9, ' ') + std::string(9, '\b') +
                             "E:\\UPLOAD\r\n");
}

// Output redirected, keys typed at a terminal without a screen: each typed line stays on a
// line of its own.
TEST_F(LinesTerminal, TypedLinesThatNothingReplacesEndTheirLine) {
  for (int row : {3, 4}) {
    Video::Batch batch(video);
    video.write(row, 1, row == 3 ? "ONE" : "TWO", attribute(7));
    video.set_cursor(row, 4);
  }
  EXPECT_EQ(terminal.all(), "ONE\r\nTWO");
}

// A typed line longer than the rest of its row runs on over the next one, also when that
// scrolls the window: the terminal still gets one line.
TEST_F(LinesTerminal, ATypedLineRunsOnOverTheNextRow) {
  for (bool scrolls : {false, true}) {
    RecordingTerminal lines{TerminalTraits{true, false, Charset::Ascii}};
    Video video(lines);
    int row = scrolls ? 24 : 10, next = scrolls ? 24 : 11;
    {
      // As the screen echoes: up to column 80, then on from column 1 of the next row.
      Video::Batch batch(video);
      video.write(row, 71, "ABCDEFGHIJ", attribute(7));
      if (scrolls) video.scroll_up(1, 24, attribute(7));
      video.write(next, 1, "KLMNO", attribute(7));
      video.set_cursor(next, 6);
    }
    EXPECT_EQ(lines.all(), "ABCDEFGHIJKLMNO") << scrolls;
    lines.writes.clear();
    {
      Video::Batch batch(video);
      video.write(next, 5, " ", attribute(7));  // Backspace over the O
      video.set_cursor(next, 5);
    }
    EXPECT_EQ(lines.all(), "\b \b") << scrolls;
  }
}

// A terminal as far as the video drives one: cursor positions, colours, clearing, cursor
// visibility, and ASCII text written with wrap off (the last column is written over).
class TerminalModel {
 public:
  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\x1b') {
        size_t end = bytes.find_first_of("HJmhl", i);
        ASSERT_NE(end, std::string_view::npos) << bytes.substr(i);
        sequence(bytes.substr(i + 2, end - i - 2), bytes[end]);
        i = end;
      } else if (c == '\a') {
        ++bells;
      } else {
        ASSERT_GE(static_cast<unsigned char>(c), 32) << "control byte " << int(c);
        cells[row - 1][column - 1] = {c, attr};
        if (column < Video::kColumns) ++column;
      }
    }
  }
  std::string row_text(int r) const {
    std::string text;
    for (const auto& cell : cells[r - 1]) text.push_back(cell.first);
    return text;
  }
  std::array<std::array<std::pair<char, std::string>, Video::kColumns>, Video::kRows> cells{};
  int row = 1, column = 1, bells = 0;
  bool cursor_shown = true;
  std::string attr;

 private:
  void sequence(std::string_view parameters, char final) {
    if (final == 'H') {
      size_t semicolon = parameters.find(';');
      row = std::stoi(std::string(parameters.substr(0, semicolon)));
      column = std::stoi(std::string(parameters.substr(semicolon + 1)));
    } else if (final == 'J') {
      for (auto& r : cells) r.fill({' ', "cleared"});
    } else if (final == 'm') {
      attr = std::string(parameters);
    } else if (parameters == "?25") {
      cursor_shown = final == 'h';
    }
  }
};

// Whatever is done to the screen, and however it is batched, the terminal ends up showing
// exactly the cells, in their colours, with the cursor where the video has it; and once a
// row's text is drawn, writing the same text again sends nothing for it.
TEST(VideoRenderer, WhatItSendsAlwaysShowsTheCellsAndNoMore) {
  RecordingTerminal terminal;
  Video video(terminal);
  TerminalModel model;
  std::mt19937 random(20270102);
  auto text = [&](size_t size) {
    std::string made;
    for (size_t i = 0; i < size; ++i) made.push_back(" *.ABCZab0"[random() % 10]);
    return made;
  };
  video.fill(1, 25, attribute(7));
  for (int step = 0; step < 400; ++step) {
    {
      Video::Batch batch(video);
      for (int change = 0, changes = 1 + static_cast<int>(random() % 4); change < changes;
           ++change) {
        int row = 1 + static_cast<int>(random() % 25), column = 1 + static_cast<int>(random() % 80);
        switch (random() % 10) {
          case 0: video.scroll_up(1, 24, attribute(7)); break;
          case 1: video.fill(row, row, attribute(7)); break;
          case 2: video.show_cursor(random() % 2 == 0); break;
          case 3: if (random() % 8 == 0) video.redraw(); break;
          default:
            video.write(row, column, text(1 + random() % 40), attribute(random() % 2 ? 15 : 7));
        }
        video.set_cursor(row, column);
      }
    }
    model.feed(terminal.all());
    terminal.writes.clear();
    for (int row = 1; row <= Video::kRows; ++row) {
      ASSERT_EQ(model.row_text(row), video.row_text(row)) << "step " << step << " row " << row;
      for (int column = 1; column <= Video::kColumns; ++column) {
        std::string expected = video.cell(row, column).attr == attribute(15) ? "97;40" : "37;40";
        ASSERT_EQ(model.cells[row - 1][column - 1].second, expected)
            << "step " << step << " at " << row << "," << column;
      }
    }
    ASSERT_EQ(std::make_pair(model.row, model.column),
              std::make_pair(video.cursor_row(), video.cursor_column())) << step;
    ASSERT_EQ(model.cursor_shown, video.cursor_shown()) << step;
  }
  // The same text over itself: only the cursor's place, if anything, is sent.
  std::string row = video.row_text(7);
  video.write(7, 1, row.substr(0, 79), video.cell(7, 1).attr == attribute(15) ? attribute(15)
                                                                                : attribute(7));
  EXPECT_LE(terminal.all().size(), 8u) << terminal.all();
}

// A status message replacing the one before: the bytes sent are the changed cells and a few
// moves, not the row and not the screen.
TEST(VideoRenderer, AStatusRowRewriteSendsWhatChanged) {
  RecordingTerminal terminal;
  Video video(terminal);
  video.fill(1, 25, attribute(7));
  video.write(16, 1, "* ADD .ZIP comment to UP00001.ZIP... Ok!", attribute(7));
  terminal.writes.clear();
  {
    Video::Batch batch(video);  // as the screen writes a status message
    video.write(16, 1, std::string(79, ' '), attribute(7));
    video.write(16, 1, "* ADD internal publicity to UP00002.ZIP...", attribute(7));
    video.set_cursor(16, 43);
  }
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(terminal.writes[0], "\x1b[16;7Hinternal publicity to UP00002.ZIP...");
}

// Something else may have drawn on the terminal: after the terminal says so (a size change, a
// stop and go on), the next change draws the whole screen again.
TEST(VideoRenderer, ADisturbedTerminalIsDrawnAgainWhole) {
  class Disturbed : public RecordingTerminal {
   public:
    bool take_disturbed() override { return std::exchange(disturbed, false); }
    bool disturbed = false;
  } terminal;
  Video video(terminal);
  video.fill(1, 25, attribute(7));
  video.write(3, 1, "kept", attribute(7));
  terminal.writes.clear();
  video.write(4, 1, "x", attribute(7));
  EXPECT_EQ(terminal.all().find("\x1b[2J"), std::string::npos);
  terminal.disturbed = true;
  terminal.writes.clear();
  video.write(5, 1, "y", attribute(7));
  std::string out = terminal.all();
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find("kept"), std::string::npos);
  EXPECT_NE(out.find("\x1b[25;1H"), std::string::npos);
}

TEST(VideoRenderer, OnAScreenOrInMemoryThereIsNoLineOutput) {
  RecordingTerminal terminal;
  Video screen(terminal), memory;
  EXPECT_EQ(screen.line_output(), nullptr);
  EXPECT_EQ(memory.line_output(), nullptr);
}

}  // namespace
