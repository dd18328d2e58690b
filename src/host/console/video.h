#pragma once
// The 80x25 text screen: one byte and one attribute per cell, a cursor that is shown or hidden.
//
// The video only stores cells and mirrors them to a terminal when it has one; the rules of
// printing (window, scrolling, wrap) belong to ConsoleScreen. Rows and columns count from 1.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/system/code_page.h"

namespace host {

// Attribute byte as the PC has it: foreground in the low four bits, background in the next
// three. 0x07 is light grey on black.
inline constexpr uint8_t attribute(int foreground, int background = 0) {
  return static_cast<uint8_t>((foreground & 0x0F) | ((background & 0x07) << 4));
}

struct Cell {
  uint8_t ch = ' ';  // code page 850
  uint8_t attr = attribute(7);
  bool operator==(const Cell&) const = default;
};

// What a terminal can show, as the terminal is found when the program starts.
struct TerminalTraits {
  bool colour = true;  // SGR colours; off when NO_COLOR asks for none
  // Cursor moves, clearing and room for the 80x25 screen; without them, the printed text
  // line by line as redirected output has it.
  bool screen = true;
  Charset charset = Charset::Utf8;
  bool operator==(const TerminalTraits&) const = default;
};

// The traits from what the environment says: NO_COLOR (null or empty: colour), TERM (null,
// empty or "dumb": no screen), the terminal's size (0 when it does not say: taken as big enough) and
// the locale's character set.
TerminalTraits terminal_traits(const char* no_color, const char* term, int rows, int columns,
                               Charset charset);

// Where a terminal video sends its bytes: the terminal (host::Terminal), or a test's buffer.
class TerminalSink {
 public:
  virtual ~TerminalSink() = default;
  // Writes all of `bytes`; a terminal that went away is not an error of the program.
  virtual void write(std::string_view bytes) = 0;
  // The first row below what the screen shows (26: below the whole screen), kept up to date
  // by the video: where the cursor is left when the terminal is given back, so the shell's
  // prompt comes after the program's last words without scrolling them away.
  virtual void set_resting_row(int row) { (void)row; }
  virtual TerminalTraits traits() const { return {}; }
  // Whether something else may have changed what the terminal shows since the last call (its
  // size changed, the program was stopped and went on): the video then draws it all again.
  virtual bool take_disturbed() { return false; }
};

class Video {
 public:
  static constexpr int kRows = 25, kColumns = 80;

  // The screen kept in memory only (no terminal: CI, cron, tests).
  Video();
  // The screen mirrored to a terminal: ANSI sequences, code page 850 shown in the terminal's
  // character set, drawn in its top-left corner without ever making it scroll. Nothing is
  // drawn until the first change or redraw(). `terminal` must outlive the video.
  // A terminal without a screen (TerminalTraits::screen) is given no cursor moves and no
  // clearing: it shows the text printed to line_output(), and, while keys are typed, the
  // line that they edit, kept up to date with backspaces.
  explicit Video(TerminalSink& terminal);
  ~Video();
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  bool on_terminal() const { return terminal_ != nullptr; }

  // Where printed text goes on a terminal without a screen (code page 850, CR LF line ends,
  // as redirected output has it); null on a screen and in memory. The video owns it.
  std::FILE* line_output();

  // Cells; positions outside the screen read as a blank and are never written.
  Cell cell(int row, int column) const;
  std::string row_text(int row) const;  // the 80 bytes of a row

  // Stores `bytes` from (row, column) on along that row, cut at column 80.
  void write(int row, int column, std::string_view bytes, uint8_t attr);
  // Blanks rows first..last with `attr`.
  void fill(int first_row, int last_row, uint8_t attr);
  // Rows first+1..last move up one row; row `last` is blanked with `attr`.
  void scroll_up(int first_row, int last_row, uint8_t attr);

  void set_cursor(int row, int column);  // clamped to the screen
  int cursor_row() const { return cursor_row_; }
  int cursor_column() const { return cursor_column_; }
  void show_cursor(bool shown);
  bool cursor_shown() const { return cursor_shown_; }

  // The bell: BEL to the terminal; counted in either mode so tests can see it.
  void beep();
  int beeps() const { return beeps_; }

  // Draws the whole screen again from the cells, for after something else wrote to the
  // terminal (a command that ran as a program of its own). In memory mode it does nothing.
  // Otherwise the terminal is sent only what changed: the video keeps what it shows.
  void redraw();

  // Holds the terminal output of every change made while it lives and sends it as one write
  // when the outermost Batch ends. Without one, each change is written at once.
  class Batch {
   public:
    explicit Batch(Video& video) : video_(video) { ++video_.batch_depth_; }
    ~Batch() {
      if (--video_.batch_depth_ == 0) video_.flush();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Video& video_;
  };

 private:
  static constexpr int kUnknown = 0;

  // What the terminal shows of a cell: not known (after a redraw starts), or a blank in the
  // terminal's own colours (after a clear). No attribute of the screen has the high bit.
  static constexpr Cell kUnknownCell{' ', 0xFF}, kClearedCell{' ', 0x80};

  Cell& at(int row, int column) { return cells_[(row - 1) * kColumns + (column - 1)]; }
  bool shown_as_held(int row, int column) const;
  void forget_shown(Cell as);
  void render_changes();
  void render_span(int row, int first_column, int last_column);
  void start_redraw();
  void move_terminal_cursor(int row, int column);
  void set_terminal_attr(uint8_t attr);
  void place_terminal_cursor();
  void changed();
  void flush();
  int resting_row() const;
  void print_line_text(std::string_view cp850);
  void note_typed_span(int row, int first_column, int last_column);
  void render_typed_line();
  void forget_typed_line();
  std::string glyphs_of(std::string_view cp850) const;

  Cell cells_[kRows * kColumns];
  // What the terminal shows, cell by cell. Taken at the start to be what the cells hold: the
  // program draws nothing until it changes a cell or redraws.
  Cell shown_[kRows * kColumns];
  int cursor_row_ = 1, cursor_column_ = 1;
  bool cursor_shown_ = true;
  int beeps_ = 0;

  TerminalSink* terminal_ = nullptr;
  TerminalTraits traits_;
  std::FILE* line_output_ = nullptr;
  // Lines mode: the typed line shown after the printed text (its cells, counted along the
  // screen from 0; what the terminal shows of it and where its cursor is in it), and the
  // blanks held back at the start of a printed line.
  int typed_start_ = -1, typed_end_ = -1;
  std::string typed_shown_;
  size_t typed_caret_ = 0;
  size_t held_blanks_ = 0;
  bool at_line_start_ = true;
  std::string pending_;  // terminal output not yet written
  int batch_depth_ = 0;
  // What the terminal is known to show; kUnknown after a write that may have moved it.
  int terminal_row_ = kUnknown, terminal_column_ = kUnknown;
  int terminal_attr_ = -1;
  int terminal_cursor_shown_ = -1;
  int terminal_resting_row_ = -1;
};

}  // namespace host
