#pragma once
// Everything the program shows: an 80x25 text screen with a scrolling window of rows 1-24.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "host/console/video.h"

namespace run {

struct ScreenPosition {
  int row = 1;     // 1..25
  int column = 1;  // 1..80
  bool operator==(const ScreenPosition&) const = default;
};

class ConsoleScreen {
 public:
  static constexpr int kBrightWhite = 15, kLightGrey = 7;

  // `redirected_output`: printed text goes there (code page 850, CR LF line ends) instead of
  // to the screen; clearing, colour and cursor moves still act on the screen. Null: none.
  // Text that the output refuses (a closed pipe, a full disk) is dropped, never an error.
  explicit ConsoleScreen(host::Video& video, std::FILE* redirected_output = nullptr);

  void clear();
  void set_color(int foreground);
  void print(std::string_view text);       // keeping the line
  void print_line(std::string_view text);  // ending the line
  void line_end();
  ScreenPosition cursor() const;              // after a full row: the next row, column 1
  void move_cursor(ScreenPosition position);  // row 1-25, column 1-80; else RunError 5
  void beep();

  // A per-archive message on the status row: wipes columns 1-79, then prints `text`.
  void write_status(ScreenPosition status_row, std::string_view text, bool end_line);

  // Clears the screen and draws the ten banner lines in colour 15, then sets colour 7.
  void show_banner();

  host::Video& video() { return video_; }
  bool output_redirected() const { return redirected_output_ != nullptr; }
  // Whether each message is a line of its own, with no status row written over (a stand-in
  // until plain-line output is built: never yet).
  bool plain_lines() const { return false; }

  // What the line editor draws: `text` written on the screen at the cursor (never to the
  // redirected output), running on over the next rows with no move for a text that does
  // not fit; and a line end on the screen alone.
  void echo(std::string_view text);
  void echo_line_end();
  // How many times the window has scrolled so far: lets the editor follow its line up.
  long scrolls() const { return scrolls_; }

 private:
  static constexpr int kWindowBottom = 24;
  void next_row();
  void put(std::string_view text);
  void sync_cursor();
  void emit(std::string_view bytes);

  host::Video& video_;
  std::FILE* redirected_output_;
  int row_ = 1;
  int column_ = 1;  // 81: the row is full, the move to the next row is pending
  uint8_t attr_;
  long scrolls_ = 0;
};

}  // namespace run
