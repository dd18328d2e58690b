#pragma once
// The keyboard as the PC BIOS gives it: a character code, or 0 and a scan code for the
// extended keys.
#include <cstdint>
#include <memory>
#include <optional>

namespace host {

struct Key {
  uint8_t ch = 0;    // character code (code page 850); 0 for an extended key
  uint8_t scan = 0;  // scan code of an extended key

  static constexpr uint8_t kEnter = 13, kBackspace = 8, kTab = 9, kEsc = 27, kCtrlC = 3;
  static constexpr uint8_t kHome = 0x47, kUp = 0x48, kLeft = 0x4B, kRight = 0x4D, kEnd = 0x4F,
                           kDown = 0x50, kIns = 0x52, kDel = 0x53;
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
  // The next key, waiting for it; nothing only at the end of redirected input.
  virtual std::optional<Key> wait() = 0;
  // Throws away every key typed ahead.
  virtual void discard_typed_ahead() = 0;
  // Standard input is not the terminal: keys are its bytes, one each.
  virtual bool redirected() const = 0;
};

// The keyboard of this process: the terminal in raw mode, or the bytes of redirected
// standard input.
std::unique_ptr<Keyboard> open_keyboard();

}  // namespace host
