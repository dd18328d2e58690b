#pragma once
// The 80x25 text screen: one byte and one attribute per cell, a cursor that is shown or hidden.
//
// The video only stores cells and mirrors them to a terminal when it has one; the rules of
// printing (window, scrolling, wrap) belong to ConsoleScreen. Rows and columns count from 1.
#include <cstdint>
#include <string>
#include <string_view>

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
};

class Video {
 public:
  static constexpr int kRows = 25, kColumns = 80;

  // The screen kept in memory only (no terminal: CI, cron, tests).
  Video();
  // The screen mirrored to a terminal: ANSI sequences, code page 850 shown as UTF-8, drawn in
  // the terminal's top-left corner without ever making the terminal scroll. Nothing is drawn
  // until the first change or redraw(). `terminal` must outlive the video.
  explicit Video(TerminalSink& terminal);
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  bool on_terminal() const { return terminal_ != nullptr; }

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
  // terminal (a command that ran). In memory mode it does nothing.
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

  Cell& at(int row, int column) { return cells_[(row - 1) * kColumns + (column - 1)]; }
  void render_span(int row, int first_column, int last_column);
  void render_rows(int first_row, int last_row);
  void move_terminal_cursor(int row, int column);
  void set_terminal_attr(uint8_t attr);
  void place_terminal_cursor();
  void changed();
  void flush();
  int resting_row() const;

  Cell cells_[kRows * kColumns];
  int cursor_row_ = 1, cursor_column_ = 1;
  bool cursor_shown_ = true;
  int beeps_ = 0;

  TerminalSink* terminal_ = nullptr;
  std::string pending_;  // terminal output not yet written
  int batch_depth_ = 0;
  // What the terminal is known to show; kUnknown after a write that may have moved it.
  int terminal_row_ = kUnknown, terminal_column_ = kUnknown;
  int terminal_attr_ = -1;
  int terminal_cursor_shown_ = -1;
  int terminal_resting_row_ = -1;
};

}  // namespace host
