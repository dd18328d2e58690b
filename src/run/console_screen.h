#pragma once
// Everything the program shows: an 80x25 text screen with a scrolling window of rows 1-24.
#include <cstdio>
#include <string_view>

#include "host/video.h"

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
  explicit ConsoleScreen(host::Video& video, std::FILE* redirected_output = nullptr);

  void clear();
  void set_color(int foreground);
  void print(std::string_view text);       // keeping the line
  void print_line(std::string_view text);  // ending the line
  void line_end();
  ScreenPosition cursor() const;           // after a full row: the next row, column 1
  void move_cursor(ScreenPosition position);
  void beep();

  // A per-archive message on the status row: wipes columns 1-79, then prints `text`.
  void write_status(ScreenPosition status_row, std::string_view text, bool end_line);

  // Clears the screen and draws the ten banner lines in colour 15, then sets colour 7.
  void show_banner();

  host::Video& video() { return video_; }
  bool output_redirected() const { return redirected_output_ != nullptr; }

 private:
  host::Video& video_;
  std::FILE* redirected_output_;
  // ... cursor, pending-wrap state, colour
};
