#include "host/console/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <span>
#include <string>

#include "host/console/terminal.h"
#include "host/system/code_page.h"
#include "host/system/stop_signals.h"

namespace host {
namespace {

constexpr uint8_t kEscByte = 0x1B;

Key character(uint8_t ch) { return Key{ch, 0}; }
Key extended(uint8_t scan) { return Key{0, scan}; }

KeyDecode complete(Key key, size_t length) { return {KeyDecode::Complete, key, length}; }
KeyDecode ignored(size_t length) { return {KeyDecode::Ignored, Key{}, length}; }
KeyDecode need_more() { return {KeyDecode::NeedMore, Key{}, 0}; }

// The key of "ESC [ params final" (CSI) and "ESC O final" (SS3). Modifier parameters
// (ESC [ 1 ; 5 A for Ctrl-Up) are ignored: the PC's plain key is what the editor knows.
struct SequenceKey {
  int code;  // final byte, or the number before "~"
  uint8_t scan;
};
constexpr SequenceKey kFinalBytes[] = {{'A', Key::kUp},   {'B', Key::kDown}, {'C', Key::kRight},
                                       {'D', Key::kLeft}, {'H', Key::kHome}, {'F', Key::kEnd}};
constexpr SequenceKey kTildeNumbers[] = {{1, Key::kHome}, {7, Key::kHome}, {4, Key::kEnd},
                                         {8, Key::kEnd},  {2, Key::kIns},  {3, Key::kDel},
                                         {5, Key::kPgUp}, {6, Key::kPgDn}};

std::optional<uint8_t> scan_of_final(char final_byte, int first_parameter) {
  bool tilde = final_byte == '~';
  std::span<const SequenceKey> table = tilde ? std::span<const SequenceKey>(kTildeNumbers)
                                             : std::span<const SequenceKey>(kFinalBytes);
  for (const SequenceKey& k : table) {
    if (k.code == (tilde ? first_parameter : final_byte)) return k.scan;
  }
  return std::nullopt;
}

KeyDecode decode_escape(std::string_view bytes, bool more_may_follow) {
  auto cut_short = [&] {
    return more_may_follow ? need_more() : complete(character(Key::kEsc), 1);
  };
  if (bytes.size() < 2) return cut_short();
  char introducer = bytes[1];
  if (introducer == 'O') {
    if (bytes.size() < 3) return cut_short();
    auto scan = scan_of_final(bytes[2], 0);
    if (bytes[2] == '~' || !scan) return ignored(3);  // F1-F4 and keypad keys
    return complete(extended(*scan), 3);
  }
  if (introducer != '[') return complete(character(Key::kEsc), 1);  // Alt+key: Esc, then key
  // The Linux console's F1-F5: ESC [ [ A .. E.
  if (bytes.size() >= 3 && bytes[2] == '[') {
    if (bytes.size() < 4) return cut_short();
    return ignored(4);
  }
  int first_parameter = 0;
  bool in_first = true;
  for (size_t i = 2; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    if (b >= '0' && b <= '9') {
      if (in_first && first_parameter < 1000) first_parameter = first_parameter * 10 + (b - '0');
    } else if (b >= 0x3A && b <= 0x3F) {
      in_first = false;  // ; : < = > ?
    } else if (b >= 0x20 && b <= 0x2F) {
      in_first = false;  // intermediate bytes
    } else if (b >= 0x40 && b <= 0x7E) {
      auto scan = scan_of_final(static_cast<char>(b), first_parameter);
      if (!scan) return ignored(i + 1);
      return complete(extended(*scan), i + 1);
    } else {
      return ignored(i);  // not a sequence after all: drop what came so far
    }
  }
  return cut_short();
}

KeyDecode decode_utf8(std::string_view bytes, bool more_may_follow) {
  auto lead = static_cast<uint8_t>(bytes[0]);
  size_t length = 0;  // of the whole character; 0: no lead byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length == 0) return ignored(1);
  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return more_may_follow ? need_more() : ignored(i);
    if ((static_cast<uint8_t>(bytes[i]) & 0xC0) != 0x80) return ignored(i);
  }
  std::string cp850 = utf8_to_cp850(bytes.substr(0, length));
  uint8_t ch = cp850.size() == 1 ? static_cast<uint8_t>(cp850[0]) : '?';
  return complete(character(ch), length);
}

// A byte of input that is not a terminal: itself, except NUL, which is no break key.
Key key_of_byte(uint8_t byte) { return byte == 0 ? extended(Key::kCtrlAt) : character(byte); }

enum class Wait { Ready, Nothing, Closed, Stopped };

// Waits up to `timeout_ms` (-1: for ever) for `fd` to have input. A wait for ever also ends
// when a stop signal has come (stop_signals.h).
Wait wait_readable(int fd, int timeout_ms) {
  int wake = timeout_ms < 0 ? stop_wake_fd() : -1;
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(entries, wake >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (entries[0].revents & POLLNVAL)) return Wait::Closed;
    if (n == 0) return Wait::Nothing;
    if (wake >= 0 && (entries[1].revents & POLLIN)) return Wait::Stopped;
    return Wait::Ready;  // POLLHUP and POLLERR too: the read then tells the end
  }
}

// What a wait for a key gives when the run is asked to stop: Ctrl-Break, which ends a prompt.
constexpr Key kStopKey{0, 0};

// The keys of the terminal in raw mode.
class TerminalKeyboard : public Keyboard {
 public:
  explicit TerminalKeyboard(int fd) : fd_(fd) {}

  std::optional<Key> poll() override { return next(0); }
  std::optional<Key> wait() override { return next(-1); }
  void discard_typed_ahead() override {
    tcflush(fd_, TCIFLUSH);
    pending_.clear();
  }
  bool redirected() const override { return false; }

 private:
  // How long the rest of an escape sequence or of a UTF-8 character may take to come: a
  // lone ESC is the Esc key only when nothing follows it within this time.
  static constexpr int kSequenceWaitMs = 40;

  std::optional<Key> next(int timeout_ms) {
    for (;;) {
      while (!pending_.empty()) {
        KeyDecode decoded = decode_terminal_key(pending_, true);
        if (decoded.status == KeyDecode::NeedMore) {
          if (read_some(kSequenceWaitMs)) continue;
          decoded = decode_terminal_key(pending_, false);
        }
        pending_.erase(0, decoded.length);
        if (decoded.status == KeyDecode::Complete) return decoded.key;
      }
      if (closed_ || !read_some(timeout_ms)) {
        if (timeout_ms < 0 && stop_signal() != 0) return kStopKey;
        return std::nullopt;
      }
    }
  }

  // Appends what the terminal has within `timeout_ms`; false when nothing came.
  bool read_some(int timeout_ms) {
    if (closed_) return false;
    Wait ready = wait_readable(fd_, timeout_ms);
    if (ready != Wait::Ready) {
      closed_ = ready == Wait::Closed;
      return false;
    }
    // A hung-up terminal reads as its end (0) or fails (EIO): no key, never an error.
    char buffer[256];
    ssize_t n;
    do {
      n = ::read(fd_, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The terminal hung up: no key will ever come, and waiting for one must not spin.
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;  // bytes read, not yet decoded
  bool closed_ = false;
};

// Standard input that is not the terminal: one key per byte. Each byte is read on its own so
// that the file position is always just after the last key taken, for the commands that the
// run starts with the same standard input.
class RedirectedKeyboard : public Keyboard {
 public:
  explicit RedirectedKeyboard(int fd) : fd_(fd), is_terminal_(isatty(fd) == 1) {}

  std::optional<Key> poll() override {
    if (peeked_) return take_peeked();
    if (ended_) return std::nullopt;
    Wait ready = wait_readable(fd_, 0);
    if (ready == Wait::Closed) ended_ = true;
    if (ready != Wait::Ready) return std::nullopt;
    return read_byte();
  }

  std::optional<Key> wait() override {
    if (peeked_) return take_peeked();
    if (ended_) return std::nullopt;
    if (wait_readable(fd_, -1) == Wait::Stopped) return kStopKey;
    return read_byte();
  }

  // Keys typed ahead are the terminal's; the bytes of a file are not thrown away.
  void discard_typed_ahead() override {}
  bool redirected() const override { return !is_terminal_; }

  bool take_if_waiting(Key key) override {
    if (!peeked_) {
      if (ended_ || wait_readable(fd_, 0) != Wait::Ready) return false;
      peeked_ = read_byte();
      if (!peeked_) return false;
    }
    if (*peeked_ != key) {
      // Put it back in the file when it is one, else keep it for the next read.
      if (::lseek(fd_, -1, SEEK_CUR) >= 0) peeked_.reset();
      return false;
    }
    peeked_.reset();
    return true;
  }

 private:
  std::optional<Key> take_peeked() {
    Key key = *peeked_;
    peeked_.reset();
    return key;
  }

  std::optional<Key> read_byte() {
    unsigned char byte;
    ssize_t n;
    do {
      n = ::read(fd_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      ended_ = true;
      return std::nullopt;
    }
    return key_of_byte(byte);
  }

  int fd_;
  bool is_terminal_;
  bool ended_ = false;
  std::optional<Key> peeked_;
};

}  // namespace

KeyDecode decode_terminal_key(std::string_view bytes, bool more_may_follow) {
  if (bytes.empty()) return need_more();
  auto byte = static_cast<uint8_t>(bytes[0]);
  if (byte == kEscByte) return decode_escape(bytes, more_may_follow);
  if (byte == '\r') return complete(character(Key::kEnter), 1);
  if (byte == 0x7F || byte == 0x08) return complete(character(Key::kBackspace), 1);
  if (byte < 0x80) return complete(key_of_byte(byte), 1);
  return decode_utf8(bytes, more_may_follow);
}

std::unique_ptr<Keyboard> open_keyboard(Terminal* terminal) {
  if (terminal != nullptr && terminal->keyboard()) {
    return std::make_unique<TerminalKeyboard>(terminal->fd());
  }
  return std::make_unique<RedirectedKeyboard>(STDIN_FILENO);
}

}  // namespace host
