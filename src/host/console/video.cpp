#include "host/console/video.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "host/system/code_page.h"

namespace host {
namespace {

using GlyphTable = std::array<std::string, 256>;

// How each code page 850 byte looks in a terminal's character set, made once per set.
// Control bytes are shown as blanks: the terminal would act on them, and the screen never
// holds any.
const GlyphTable& glyphs(Charset charset) {
  static const std::array<GlyphTable, 4> tables = [] {
    std::array<GlyphTable, 4> all;
    for (Charset set : {Charset::Utf8, Charset::Latin1, Charset::Latin9, Charset::Ascii}) {
      GlyphTable& t = all[static_cast<size_t>(set)];
      for (int b = 0; b < 256; ++b) {
        t[b] = b < 32 || b == 127 ? " " : cp850_glyph(static_cast<unsigned char>(b), set);
      }
    }
    return all;
  }();
  return tables[static_cast<size_t>(charset)];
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

constexpr size_t kRowWipe = Video::kColumns - 1;  // the blanks that wipe a status row

}  // namespace

TerminalTraits terminal_traits(const char* no_color, const char* term, int rows, int columns,
                               Charset charset) {
  TerminalTraits traits;
  traits.colour = no_color == nullptr || *no_color == '\0';
  bool dumb = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
  bool too_small = rows > 0 && columns > 0 && (rows < Video::kRows || columns < Video::kColumns);
  traits.screen = !dumb && !too_small;
  traits.charset = charset;
  return traits;
}

Video::Video() = default;

Video::Video(TerminalSink& terminal) : terminal_(&terminal), traits_(terminal.traits()) {}

Video::~Video() {
  if (line_output_ != nullptr) std::fclose(line_output_);
}

std::FILE* Video::line_output() {
  if (terminal_ == nullptr || traits_.screen) return nullptr;
  if (line_output_ == nullptr) {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* bytes, size_t size) -> ssize_t {
      static_cast<Video*>(cookie)->print_line_text(std::string_view(bytes, size));
      return static_cast<ssize_t>(size);
    };
    line_output_ = fopencookie(this, "w", io);
  }
  return line_output_;
}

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
  if (terminal_ && !traits_.screen) note_typed_span(row, column, last);
  changed();
}

void Video::fill(int first_row, int last_row, uint8_t attr) {
  first_row = std::max(first_row, 1);
  last_row = std::min(last_row, kRows);
  if (first_row > last_row) return;
  for (int row = first_row; row <= last_row; ++row)
    for (int column = 1; column <= kColumns; ++column) at(row, column) = Cell{' ', attr};
  if (terminal_ && traits_.screen && first_row == 1 && last_row == kRows) {
    // A clear of the whole screen also wipes whatever the terminal shows outside 80x25.
    render_changes();  // in the order they were made, as the bell
    pending_ += "\x1b[0m\x1b[2J";
    terminal_attr_ = -1;
    terminal_row_ = terminal_column_ = kUnknown;
    forget_shown(kClearedCell);
  }
  changed();
}

void Video::scroll_up(int first_row, int last_row, uint8_t attr) {
  first_row = std::max(first_row, 1);
  last_row = std::min(last_row, kRows);
  if (first_row > last_row) return;
  if (typed_start_ >= (first_row - 1) * kColumns && typed_end_ <= last_row * kColumns) {
    // The typed line moves up with the window (its start no higher than the first row).
    typed_start_ = std::max(typed_start_ - kColumns, (first_row - 1) * kColumns);
    typed_end_ -= kColumns;
  }
  for (int row = first_row; row < last_row; ++row)
    std::copy_n(&at(row + 1, 1), kColumns, &at(row, 1));
  for (int column = 1; column <= kColumns; ++column) at(last_row, column) = Cell{' ', attr};
  // Drawn again (what changed of it) rather than left to the terminal's own scrolling, which
  // would move whatever the terminal shows below or beside the screen.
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
  render_changes();  // the bell comes after what was drawn before it
  if (terminal_) pending_ += '\a';
  changed();
}

void Video::redraw() {
  if (!terminal_ || !traits_.screen) return;
  start_redraw();
  changed();
}

// The terminal is cleared and taken to show nothing that is known: the next flush sends every
// cell, the cursor and its visibility.
void Video::start_redraw() {
  terminal_attr_ = -1;
  terminal_row_ = terminal_column_ = kUnknown;
  pending_ += "\x1b[?25l\x1b[0m\x1b[2J";
  terminal_cursor_shown_ = 0;
  forget_shown(kUnknownCell);
}

bool Video::shown_as_held(int row, int column) const {
  const Cell& held = cells_[(row - 1) * kColumns + (column - 1)];
  const Cell& shown = shown_[(row - 1) * kColumns + (column - 1)];
  if (shown.attr == kUnknownCell.attr) return false;
  if (held.ch != shown.ch) return false;
  // Without colours every blank looks alike.
  return held.attr == shown.attr || !traits_.colour;
}

void Video::forget_shown(Cell as) { std::fill(std::begin(shown_), std::end(shown_), as); }

// Sends what the cells hold and the terminal does not show yet, row by row. A short run of
// cells that it already shows between two changes is sent again rather than jumped over: a
// cursor move costs more.
void Video::render_changes() {
  if (!terminal_ || !traits_.screen) return;
  constexpr int kLongestResent = 6;
  for (int row = 1; row <= kRows; ++row) {
    int column = 1;
    while (column <= kColumns) {
      if (shown_as_held(row, column)) {
        ++column;
        continue;
      }
      int last = column;
      for (int next = column + 1; next <= kColumns && next - last <= kLongestResent + 1; ++next) {
        if (!shown_as_held(row, next)) last = next;
      }
      render_span(row, column, last);
      column = last + 1;
    }
  }
}

void Video::render_span(int row, int first_column, int last_column) {
  move_terminal_cursor(row, first_column);
  const auto& glyph = glyphs(traits_.charset);
  for (int column = first_column; column <= last_column; ++column) {
    const Cell& c = at(row, column);
    set_terminal_attr(c.attr);
    pending_ += glyph[c.ch];
    shown_[(row - 1) * kColumns + (column - 1)] = c;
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
  if (terminal_attr_ == attr || !traits_.colour) return;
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
  if (!traits_.screen) {
    render_typed_line();
    if (!pending_.empty()) terminal_->write(pending_);
    pending_.clear();
    return;
  }
  if (terminal_->take_disturbed()) start_redraw();
  render_changes();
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

std::string Video::glyphs_of(std::string_view cp850) const {
  const auto& glyph = glyphs(traits_.charset);
  std::string out;
  for (char c : cp850) out += glyph[static_cast<uint8_t>(c)];
  return out;
}

// Lines mode: cells written since the printed text are the line that keys edit. A write
// inside the typed line or just after it (the line running on over the next row) changes
// it; any other starts a new one.
void Video::note_typed_span(int row, int first_column, int last_column) {
  int start = (row - 1) * kColumns + (first_column - 1), end = (row - 1) * kColumns + last_column;
  if (typed_start_ < 0 || start < typed_start_ || start > typed_end_) {
    // A typed line that no printed text took the place of stays on its own line.
    if (!typed_shown_.empty()) pending_ += "\r\n";
    typed_start_ = start;
    typed_end_ = end;
    typed_shown_.clear();
    typed_caret_ = 0;
  }
  typed_end_ = std::max(typed_end_, end);
}

// Brings the terminal's copy of the typed line up to what the cells hold, with the cursor
// where the screen has it: back to the first change, the changed part written again, blanks
// over what the line lost.
void Video::render_typed_line() {
  int cursor = (cursor_row_ - 1) * kColumns + (cursor_column_ - 1);
  if (typed_start_ < 0 || cursor < typed_start_ || cursor > typed_end_) return;
  std::string target;
  for (int i = typed_start_; i < typed_end_; ++i) target.push_back(static_cast<char>(cells_[i].ch));
  target.erase(target.find_last_not_of(' ') + 1);
  size_t caret = static_cast<size_t>(cursor - typed_start_);
  size_t same = 0;
  while (same < target.size() && same < typed_shown_.size() && target[same] == typed_shown_[same])
    ++same;
  std::string out;
  size_t at = typed_caret_;
  if (at > same) {
    out.append(at - same, '\b');
    at = same;
  }
  std::string line = target, shown = typed_shown_;
  size_t end = std::max(target.size(), typed_shown_.size());
  line.resize(std::max(end, caret), ' ');
  shown.resize(end, ' ');
  size_t changed_end = end;  // just past the last change
  while (changed_end > same && line[changed_end - 1] == shown[changed_end - 1]) --changed_end;
  if (changed_end > at) {
    out += glyphs_of(std::string_view(line).substr(at, changed_end - at));
    at = changed_end;
  }
  if (caret < at) out.append(at - caret, '\b');
  if (caret > at) out += glyphs_of(std::string_view(line).substr(at, caret - at));
  if (out.empty()) return;
  pending_ += out;
  typed_shown_ = target;
  typed_caret_ = caret;
}

// The typed line gives way to printed text: blanked, and the cursor back at its start.
void Video::forget_typed_line() {
  if (typed_caret_ > 0 || !typed_shown_.empty()) {
    pending_.append(typed_caret_, '\b');
    pending_.append(typed_shown_.size(), ' ');
    pending_.append(typed_shown_.size(), '\b');
  }
  typed_start_ = typed_end_ = -1;
  typed_shown_.clear();
  typed_caret_ = 0;
}

// Printed text in lines mode: as redirected output has it, in the terminal's character set.
// The blanks that wipe a status row on the screen are left out: the terminal draws no rows.
void Video::print_line_text(std::string_view cp850) {
  forget_typed_line();
  for (char c : cp850) {
    if (c == ' ' && at_line_start_) {
      ++held_blanks_;
      continue;
    }
    if (c == '\r' || c == '\n') {
      held_blanks_ = 0;
      at_line_start_ = true;
      pending_.push_back(c);
      continue;
    }
    if (at_line_start_) {
      if (held_blanks_ < kRowWipe) pending_.append(held_blanks_, ' ');
      held_blanks_ = 0;
      at_line_start_ = false;
    }
    if (static_cast<uint8_t>(c) < 0x80) {
      pending_.push_back(c);
    } else {
      pending_ += glyphs_of(std::string_view(&c, 1));
    }
  }
  if (batch_depth_ == 0 && !pending_.empty()) {
    terminal_->write(pending_);
    pending_.clear();
  }
}

}  // namespace host
