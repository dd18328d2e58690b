#include "io/keyboard_prompt.h"

#include <algorithm>
#include <optional>

#include "io/items.h"
#include "io/run_error.h"

using run::ConsoleScreen;
using run::ScreenPosition;

namespace io {

namespace {

using host::Key;

constexpr std::size_t kMaxLine = 255;
constexpr std::size_t kTabWidth = 8;
constexpr std::string_view kRedoNotice = "Recommencer depuis le d\x82" "but";
constexpr std::string_view kBreakNotice = "*Rupture*";
constexpr std::string_view kReturnNotice =
    "Appuyez sur une touche pour retourner au syst\x8a" "me";

constexpr int kColumns = host::Video::kColumns;
constexpr int kWindowBottom = 24;

// The line being typed and where it stands on the screen.
class LineEditor {
 public:
  LineEditor(ConsoleScreen& screen, host::Keyboard& keyboard)
      : screen_(screen), keyboard_(keyboard), start_(screen.cursor()) {}

  // The accepted line; the cursor is then just after its end.
  std::string read() {
    for (;;) {
      std::optional<Key> key = keyboard_.wait();
      if (!key) throw RunError(host::DosError::InputPastEndOfFile);
      if (key->is_break()) break_off();
      if (key->ch == Key::kEnter || (key->ch == '\n' && keyboard_.redirected())) {
        // A CR LF line end of a file is one line end.
        if (key->ch == Key::kEnter && keyboard_.redirected()) {
          keyboard_.take_if_waiting(Key{'\n', 0});
        }
        show(line_.size());
        return line_;
      }
      edit(*key);
    }
  }

 private:
  void edit(Key key) {
    std::size_t shown = line_.size();
    if (key.ch == Key::kEsc) {
      line_.clear();
      caret_ = 0;
    } else if (key.ch == Key::kBackspace) {
      if (caret_ > 0) line_.erase(--caret_, 1);
    } else if (key.ch == Key::kTab) {
      insert(std::string(kTabWidth - caret_ % kTabWidth, ' '));
    } else if (key.ch >= 32 && key.ch != 127) {
      type(static_cast<char>(key.ch));
    } else if (key.extended(Key::kLeft)) {
      if (caret_ > 0) --caret_;
    } else if (key.extended(Key::kRight)) {
      caret_ = std::min(caret_ + 1, line_.size());
    } else if (key.extended(Key::kHome)) {
      caret_ = 0;
    } else if (key.extended(Key::kEnd)) {
      caret_ = line_.size();
    } else if (key.extended(Key::kIns)) {
      inserting_ = !inserting_;
    } else if (key.extended(Key::kDel)) {
      if (caret_ < line_.size()) line_.erase(caret_, 1);
    } else {
      return;  // other keys do nothing
    }
    draw(shown);
  }

  void type(char ch) {
    if (!inserting_ && caret_ < line_.size()) {
      line_[caret_++] = ch;
      return;
    }
    insert(std::string(1, ch));
  }

  void insert(const std::string& text) {
    if (line_.size() + text.size() > kMaxLine) {
      screen_.beep();
      return;
    }
    line_.insert(caret_, text);
    caret_ += text.size();
  }

  // Ctrl-C or Ctrl-Break: the notice after the typed text, and the run ends.
  [[noreturn]] void break_off() {
    keyboard_.discard_typed_ahead();
    show(line_.size());
    screen_.print(kBreakNotice);
    throw RunBreak{};
  }

  // Draws the line again, blanking what is left of a longer earlier one, and puts the cursor
  // at the caret.
  void draw(std::size_t shown_before) {
    host::Video::Batch batch(screen_.video());
    show(line_.size());
    std::size_t leftover = shown_before > line_.size() ? shown_before - line_.size() : 0;
    if (leftover > 0) {
      screen_.echo(std::string(leftover, ' '));
      show(line_.size());
    }
    if (caret_ < line_.size()) {
      screen_.move_cursor(position_of(caret_));
    }
  }

  // Writes the line from its start and leaves the cursor after its first `length`
  // characters. A line that runs past the window's last row scrolls it, and its start with it.
  void show(std::size_t length) {
    long scrolls = screen_.scrolls();
    screen_.move_cursor(start_);
    screen_.echo(std::string_view(line_).substr(0, length));
    // Row 25 lies outside the window and does not move with it.
    if (start_.row <= kWindowBottom) {
      start_.row = std::max(1, start_.row - static_cast<int>(screen_.scrolls() - scrolls));
    }
  }

  // Where the character `index` of the line is shown (it is on the screen: the line was
  // just drawn).
  ScreenPosition position_of(std::size_t index) const {
    int offset = start_.column - 1 + static_cast<int>(index);
    int row = std::min(start_.row + offset / kColumns, kWindowBottom);
    if (start_.row > kWindowBottom) row = offset < kColumns ? start_.row : kWindowBottom;
    return {row, offset % kColumns + 1};
  }

  ConsoleScreen& screen_;
  host::Keyboard& keyboard_;
  ScreenPosition start_;
  std::string line_;
  std::size_t caret_ = 0;
  bool inserting_ = false;  // overwrite mode first, Ins toggles
};

}  // namespace

std::string prompt_item(ConsoleScreen& screen, host::Keyboard& keyboard, std::string_view prompt) {
  for (;;) {
    screen.print(prompt);
    std::string line = LineEditor(screen, keyboard).read();
    if (screen.output_redirected()) {
      // The log shows the answer after its question; the screen went on to the next row too.
      screen.print(line);
      screen.echo_line_end();
    }
    screen.line_end();
    if (std::optional<std::string> item = single_item(line)) return *item;
    screen.line_end();
    screen.print(kRedoNotice);
    screen.line_end();
  }
}

void wait_for_return_key(ConsoleScreen& screen, host::Keyboard& keyboard) {
  screen.line_end();
  screen.print(kReturnNotice);
  keyboard.discard_typed_ahead();
  keyboard.wait();
  screen.line_end();
}

}  // namespace io
