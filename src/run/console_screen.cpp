#include "run/console_screen.h"

#include <stdio_ext.h>

#include <algorithm>
#include <array>
#include <string>

#include "io/run_error.h"

using io::RunError;

namespace run {

namespace {

constexpr int kColumns = host::Video::kColumns;
constexpr int kRows = host::Video::kRows;

// The logo, seven rows of 51 columns; "|" stands for the single vertical line (byte 0xB3).
constexpr std::array<std::string_view, 7> kLogo = {
    "_____  _   _   _    _    _   _____ __    __ _______",
    "|_ _| | | | | | |  | |  | | |  __| \\ \\  / / |  _  |",
    " | |  | | | | | |  | |  | | | |__   \\ \\/ /  | |_| |",
    " | |  | | | | | |  | |  | | |  __|   \\  /   |  _  |",
    " | |  | | | | | |  \\ \\  / / | |      /  \\   | | | |",
    " | |  | '_' | | |__ \\ \\/ /  | |__   / /\\ \\  | | | |",
    " |_|  \\_____/ |___|  \\  /   |____| /_/  \\_\\ |_| |_|",
};
constexpr int kLogoIndent = 14;
constexpr int kVTipColumn = kLogoIndent + 23;  // the point of the V, under the logo's last row

std::string logo_row(std::size_t index) {
  std::string row(kLogo[index]);
  std::replace(row.begin(), row.end(), '|', '\xB3');
  return row;
}

std::array<std::string, 10> banner_lines() {
  std::array<std::string, 10> lines;
  lines[0] = std::string(27, ' ') + "TULVEXA v1.O";
  lines[1] = std::string(kLogoIndent, ' ') + logo_row(0);
  for (std::size_t i = 1; i < kLogo.size(); ++i) {
    std::string fill(kLogoIndent, i == 1 ? '=' : '\xAB');
    lines[i + 1] = fill + logo_row(i) + fill;
  }
  std::string rule(79, '=');
  const std::string_view credit = "[CODE: THE TULVEXA CREW]", tag = "[BBS UTILITY]";
  rule.replace(1, credit.size(), credit);
  rule.replace(kVTipColumn - 1, 2, "\\/");
  rule.replace(rule.size() - 1 - tag.size(), tag.size(), tag);
  lines[8] = rule;
  return lines;
}

}  // namespace

ConsoleScreen::ConsoleScreen(host::Video& video, std::FILE* redirected_output)
    : video_(video),
      redirected_output_(redirected_output),
      row_(video.cursor_row()),
      column_(video.cursor_column()),
      attr_(host::attribute(kLightGrey)) {}

void ConsoleScreen::clear() {
  host::Video::Batch batch(video_);
  video_.fill(1, kRows, attr_);
  row_ = column_ = 1;
  sync_cursor();
}

void ConsoleScreen::set_color(int foreground) {
  if (foreground < 0 || foreground > 15) throw RunError(host::DosError::IllegalFunctionCall);
  attr_ = host::attribute(foreground);
}

void ConsoleScreen::print(std::string_view text) {
  if (output_redirected()) {
    emit(text);
    return;
  }
  host::Video::Batch batch(video_);
  if (column_ != 1 && column_ - 1 + static_cast<long>(text.size()) > kColumns) next_row();
  put(text);
  sync_cursor();
}

void ConsoleScreen::print_line(std::string_view text) {
  host::Video::Batch batch(video_);
  print(text);
  line_end();
}

void ConsoleScreen::line_end() {
  if (output_redirected()) {
    emit("\r\n");
    return;
  }
  echo_line_end();
}

ScreenPosition ConsoleScreen::cursor() const {
  if (column_ <= kColumns) return {row_, column_};
  return {std::min(row_ + 1, kWindowBottom), 1};
}

void ConsoleScreen::move_cursor(ScreenPosition position) {
  if (position.row < 1 || position.row > kRows || position.column < 1 ||
      position.column > kColumns) {
    throw RunError(host::DosError::IllegalFunctionCall);
  }
  row_ = position.row;
  column_ = position.column;
  sync_cursor();
}

void ConsoleScreen::beep() { video_.beep(); }

void ConsoleScreen::write_status(ScreenPosition status_row, std::string_view text, bool end_line) {
  host::Video::Batch batch(video_);
  move_cursor(status_row);
  if (output_redirected()) {
    // The blanks, the text and the line end in one write: nothing runs between them.
    std::string line(kColumns - 1, ' ');
    line += text;
    if (end_line) line += "\r\n";
    emit(line);
    return;
  }
  print(std::string(kColumns - 1, ' '));
  move_cursor(status_row);
  print(text);
  if (end_line) line_end();
}

void ConsoleScreen::show_banner() {
  host::Video::Batch batch(video_);
  clear();
  set_color(kBrightWhite);
  for (const std::string& line : banner_lines()) print_line(line);
  set_color(kLightGrey);
}

void ConsoleScreen::echo(std::string_view text) {
  host::Video::Batch batch(video_);
  put(text);
  sync_cursor();
}

void ConsoleScreen::echo_line_end() {
  host::Video::Batch batch(video_);
  next_row();
  sync_cursor();
}

void ConsoleScreen::next_row() {
  column_ = 1;
  if (row_ < kWindowBottom) {
    ++row_;
    return;
  }
  // The window's last row, or row 25 below it: the window scrolls, row 25 stays as it is.
  video_.scroll_up(1, kWindowBottom, attr_);
  ++scrolls_;
  row_ = kWindowBottom;
}

void ConsoleScreen::put(std::string_view text) {
  while (!text.empty()) {
    if (column_ > kColumns) next_row();
    std::size_t room = static_cast<std::size_t>(kColumns + 1 - column_);
    std::string_view part = text.substr(0, room);
    video_.write(row_, column_, part, attr_);
    column_ += static_cast<int>(part.size());
    text.remove_prefix(part.size());
  }
}

// A full row shows the cursor in its last column until the next character moves it on.
void ConsoleScreen::sync_cursor() { video_.set_cursor(row_, std::min(column_, kColumns)); }

void ConsoleScreen::emit(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), redirected_output_);
  // Flushed at once: a command that the run starts writes to the same output.
  if (std::fflush(redirected_output_) == 0) return;
  // Output that can no longer be written (a closed pipe, a full disk) never stops the run:
  // what did not go is dropped, so neither a later message nor the exit writes it late.
  __fpurge(redirected_output_);
  std::clearerr(redirected_output_);
}

}  // namespace run
