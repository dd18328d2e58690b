#pragma once
// The keyboard as the PC BIOS gives it: a character code, or 0 and a scan code for the
// extended keys.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace host {

struct Key {
  uint8_t ch = 0;    // character code (code page 850); 0 for an extended key
  uint8_t scan = 0;  // scan code of an extended key

  static constexpr uint8_t kEnter = 13, kBackspace = 8, kTab = 9, kEsc = 27, kCtrlC = 3;
  static constexpr uint8_t kHome = 0x47, kUp = 0x48, kLeft = 0x4B, kRight = 0x4D, kEnd = 0x4F,
                           kDown = 0x50, kIns = 0x52, kDel = 0x53;
  static constexpr uint8_t kPgUp = 0x49, kPgDn = 0x51, kCtrlAt = 0x03;
  bool extended(uint8_t scan_code) const { return ch == 0 && scan == scan_code; }
  bool is_break() const { return ch == kCtrlC || (ch == 0 && scan == 0); }  // Ctrl-C, Ctrl-Break
  bool operator==(const Key&) const = default;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A key that is waiting, taken; nothing when none is. Never blocks. At the end of
  // redirected input there is never a key waiting.
  virtual std::optional<Key> poll() = 0;
  // The next key, waiting for it; nothing only at the end of redirected input (or of a
  // terminal that hung up). Once a stop signal has come (stop_signals.h), Ctrl-Break (0, 0)
  // instead of waiting, so a prompt ends as at the key.
  virtual std::optional<Key> wait() = 0;
  // Throws away every key typed ahead.
  virtual void discard_typed_ahead() = 0;
  // Standard input is not the terminal: keys are its bytes, one each.
  virtual bool redirected() const = 0;
  // Takes the next key only when it is `key` and already waiting (never blocks): lets a line
  // read from redirected input swallow the LF of a CR LF.
  virtual bool take_if_waiting(Key key) {
    (void)key;
    return false;
  }
};

class Terminal;

// The keyboard of this process: the terminal in raw mode when standard input is `terminal`
// (see Terminal::keyboard()), else the bytes of standard input, one read each so that a
// command started later finds the file where the program left it.
std::unique_ptr<Keyboard> open_keyboard(Terminal* terminal = nullptr);

// Decoding of the bytes that a terminal sends for keys (pure; the terminal keyboard uses it).
struct KeyDecode {
  enum Status { Complete, Ignored, NeedMore };
  Status status = NeedMore;
  Key key;            // when Complete
  size_t length = 0;  // bytes taken (Complete, Ignored)
};

// The first key of `bytes`: CR 13, DEL and BS 8, other bytes below 128 as themselves (NUL as
// the extended code 3, as the BIOS gives Ctrl-@), UTF-8 to code page 850 ("?" when it has no
// such character), ESC sequences of the arrows, Home, End, Ins, Del, PgUp and PgDn (CSI and
// SS3 forms, modifiers ignored) as 0 + scan code; unknown sequences Ignored. A lone ESC, or
// a sequence cut short, gives NeedMore while `more_may_follow`; without it, Esc.
KeyDecode decode_terminal_key(std::string_view bytes, bool more_may_follow);

}  // namespace host
