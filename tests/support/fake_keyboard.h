#pragma once
// A keyboard that plays a script of keys, for tests. Keys are "waiting" until taken; at the end
// of the script poll() finds nothing and wait() reports the end of input.
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "host/console/keyboard.h"

class FakeKeyboard : public host::Keyboard {
 public:
  explicit FakeKeyboard(bool redirected = false) : redirected_(redirected) {}

  // Queues each byte of `text` as a character key.
  FakeKeyboard& type(std::string_view text) {
    for (char c : text) keys_.push_back({static_cast<uint8_t>(c), 0});
    return *this;
  }
  FakeKeyboard& press(host::Key key) {
    keys_.push_back(key);
    return *this;
  }
  FakeKeyboard& press_extended(uint8_t scan) { return press({0, scan}); }
  // A key pressed only after the next discard_typed_ahead(): the one that a pause waits for.
  FakeKeyboard& press_later(host::Key key) {
    later_.push_back(key);
    return *this;
  }

  std::optional<host::Key> poll() override { return take(); }
  std::optional<host::Key> wait() override {
    ++waits_;
    return take();
  }
  void discard_typed_ahead() override {
    keys_ = std::move(later_);
    later_.clear();
    ++discards_;
  }
  bool redirected() const override { return redirected_; }
  bool take_if_waiting(host::Key key) override {
    if (keys_.empty() || keys_.front() != key) return false;
    keys_.pop_front();
    return true;
  }

  std::size_t keys_left() const { return keys_.size(); }
  int discards() const { return discards_; }
  int waits() const { return waits_; }

 private:
  std::optional<host::Key> take() {
    if (keys_.empty()) return std::nullopt;
    host::Key key = keys_.front();
    keys_.pop_front();
    return key;
  }

  bool redirected_;
  std::deque<host::Key> keys_;
  std::deque<host::Key> later_;
  int discards_ = 0;
  int waits_ = 0;
};
