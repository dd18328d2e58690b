#include "host/video.h"

#include <algorithm>
#include <array>

#include "host/code_page.h"

namespace host {
namespace {

// How each code page 850 byte looks on a UTF-8 terminal, made once. Control bytes
// are shown as blanks: the terminal would act on them, and the screen never holds any.
const std::array<std::string, 256>& glyphs() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (int b = 0; b < 256; ++b) {
      if (b < 32 || b == 127) {
        t[b] = " ";
      } else {
        char byte = static_cast<char>(b);
        t[b] = cp850_to_utf8(std::string_view(&byte, 1));
        if (t[b].empty()) t[b] = "?";
      }
    }
    return t;
  }();
  return table;
}

// SGR colour numbers for the PC's 16 foreground and 8 background colours. The PC's order is
// blue-green-red, ANSI's red-green-blue: swap bits 0 and 2.
int ansi_colour(int pc) { return ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2); }

std::string sgr(uint8_t attr) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  int fg_code = (fg & 8) ? 90 + ansi_colour(fg & 7) : 30 + ansi_colour(fg);
  return "\x1b[" + std::to_string(fg_code) + ";" + std::to_string(40 + ansi_colour(bg)) + "m";
}

bool inside(int row, int column) {
  return row >= 1 && row <= Video::kRows && column >= 1 && column <= Video::kColumns;
}

}  // namespace

Video::Video() = default;

Video::Video(TerminalSink& terminal) : terminal_(&terminal) {}

Cell Video::cell(int row, int column) const {
  if (!inside(row, column)) return Cell{};
  return cells_[(row - 1) * kColumns + (column - 1)];
}

std::string Video::row_text(int row) const {
  std::string text;
  for (int column = 1; column <= kColumns; ++column)
    text.push_back(static_cast<char>(cell(row, column).ch));
  return text;
}

void Video::write(int row, int column, std::string_view bytes, uint8_t attr) {
  if (!inside(row, column) || bytes.empty()) return;
  int last = std::min(kColumns, column + static_cast<int>(bytes.size()) - 1);
  for (int c = column; c <= last; ++c) {
    at(row, c) = Cell{static_cast<uint8_t>(bytes[static_cast<size_t>(c - column)]), attr};
  }
  render_span(row, column, last);
  changed();
}

void Video::fill(int first_row, int last_row, uint8_t attr) {
  first_row = std::max(first_row, 1);
  last_row = std::min(last_row, kRows);
  if (first_row > last_row) return;
  for (int row = first_row; row <= last_row; ++row)
    for (int column = 1; column <= kColumns; ++column) at(row, column) = Cell{' ', attr};
  if (terminal_ && first_row == 1 && last_row == kRows) {
    // A clear of the whole screen also wipes whatever the terminal shows outside 80x25.
    pending_ += "\x1b[0m\x1b[2J";
    terminal_attr_ = -1;
    terminal_row_ = terminal_column_ = kUnknown;
  }
  render_rows(first_row, last_row);
  changed();
}

void Video::scroll_up(int first_row, int last_row, uint8_t attr) {
  first_row = std::max(first_row, 1);
  last_row = std::min(last_row, kRows);
  if (first_row > last_row) return;
  for (int row = first_row; row < last_row; ++row)
    std::copy_n(&at(row + 1, 1), kColumns, &at(row, 1));
  for (int column = 1; column <= kColumns; ++column) at(last_row, column) = Cell{' ', attr};
  // Drawn again rather than left to the terminal's own scrolling, which would move whatever
  // the terminal shows below or beside the screen.
  render_rows(first_row, last_row);
  changed();
}

void Video::set_cursor(int row, int column) {
  cursor_row_ = std::clamp(row, 1, kRows);
  cursor_column_ = std::clamp(column, 1, kColumns);
  changed();
}

void Video::show_cursor(bool shown) {
  cursor_shown_ = shown;
  changed();
}

void Video::beep() {
  ++beeps_;
  if (terminal_) pending_ += '\a';
  changed();
}

void Video::redraw() {
  if (!terminal_) return;
  terminal_attr_ = -1;
  terminal_cursor_shown_ = -1;
  terminal_row_ = terminal_column_ = kUnknown;
  pending_ += "\x1b[?25l\x1b[0m\x1b[2J";
  terminal_cursor_shown_ = 0;
  render_rows(1, kRows);
  changed();
}

void Video::render_rows(int first_row, int last_row) {
  for (int row = first_row; row <= last_row; ++row) render_span(row, 1, kColumns);
}

void Video::render_span(int row, int first_column, int last_column) {
  if (!terminal_) return;
  move_terminal_cursor(row, first_column);
  const auto& glyph = glyphs();
  for (int column = first_column; column <= last_column; ++column) {
    const Cell& c = at(row, column);
    set_terminal_attr(c.attr);
    pending_ += glyph[c.ch];
  }
  // After the last column the terminal's cursor position depends on its wrap handling.
  if (last_column >= kColumns) {
    terminal_row_ = terminal_column_ = kUnknown;
  } else {
    terminal_column_ = last_column + 1;
  }
}

void Video::move_terminal_cursor(int row, int column) {
  if (terminal_row_ == row && terminal_column_ == column) return;
  pending_ += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
  terminal_row_ = row;
  terminal_column_ = column;
}

void Video::set_terminal_attr(uint8_t attr) {
  if (terminal_attr_ == attr) return;
  pending_ += sgr(attr);
  terminal_attr_ = attr;
}

void Video::place_terminal_cursor() {
  move_terminal_cursor(cursor_row_, cursor_column_);
  int shown = cursor_shown_ ? 1 : 0;
  if (terminal_cursor_shown_ != shown) {
    pending_ += shown ? "\x1b[?25h" : "\x1b[?25l";
    terminal_cursor_shown_ = shown;
  }
}

void Video::changed() {
  if (batch_depth_ == 0) flush();
}

void Video::flush() {
  if (!terminal_) return;
  place_terminal_cursor();
  if (!pending_.empty()) {
    terminal_->write(pending_);
    pending_.clear();
  }
  int resting = resting_row();
  if (resting != terminal_resting_row_) {
    terminal_->set_resting_row(resting);
    terminal_resting_row_ = resting;
  }
}

// Below the last row that holds a character, and not above the cursor's row.
int Video::resting_row() const {
  int last = 0;
  for (int row = kRows; row >= 1 && last == 0; --row) {
    for (int column = 1; column <= kColumns; ++column) {
      uint8_t ch = cells_[(row - 1) * kColumns + (column - 1)].ch;
      if (ch != ' ' && ch != 0) {
        last = row;
        break;
      }
    }
  }
  return std::max(last + 1, cursor_row_);
}

}  // namespace host
