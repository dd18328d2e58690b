#pragma once
// The controlling terminal in the program's mode, and its restoration on every way out.
//
// While open, the terminal has no echo and no line editing; when standard input is the
// terminal it is fully raw (no signals, so Ctrl-C is the key 3; no flow control; CR kept).
// Line wrap is off, so writing the last column never scrolls. Closing restores the settings
// found at open, shows the cursor, resets the attributes and leaves the cursor at column 1
// below what the screen shows (below the whole 80x25 screen when its last row is used). The
// same restoration runs from atexit and from SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE and the
// crash signals, after which the signal takes its normal course; a stop signal (TERM, HUP,
// INT) that the process already handles itself is left to that handler.
#include <signal.h>
#include <termios.h>

#include <memory>
#include <string_view>

#include "host/console/video.h"

namespace host {

class Terminal : public TerminalSink {
 public:
  // The terminal when standard input or standard output is one and it opens (/dev/tty, else
  // the standard stream that is a terminal); nothing otherwise (cron, CI, both redirected).
  // What it can show comes from NO_COLOR, TERM, its size and the locale's character set.
  // Only one Terminal is open at a time in a process.
  static std::unique_ptr<Terminal> open();
  // The terminal on `fd` (a pty in tests); `keyboard`: the program reads its keys from it, so
  // it goes fully raw. The fd stays the caller's. Nothing when fd is no terminal, or when a
  // Terminal is already open.
  static std::unique_ptr<Terminal> open_on(int fd, bool keyboard, TerminalTraits traits = {});

  ~Terminal() override;  // restore()
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int fd() const { return fd_; }
  bool keyboard() const { return keyboard_; }  // standard input is this terminal

  void write(std::string_view bytes) override;
  void set_resting_row(int row) override;  // 1-26; 26 until the video says otherwise
  // True once after the terminal changed size (SIGWINCH) or the program went on after a stop
  // (SIGCONT): the video then draws the whole screen again. A stop asked with SIGTSTP gives
  // the terminal back first, as at an exit, and takes it again when the program goes on.
  bool take_disturbed() override;
  // Whether `fd` is this terminal (the same device): standard error that is, is the screen.
  bool is_on(int fd) const;
  // Without a screen, no control sequence is ever sent: not at open, suspend or restore.
  TerminalTraits traits() const override { return traits_; }

  // Puts the terminal back as it was found (see above). Idempotent; the Terminal is unusable
  // for drawing afterwards.
  void restore();

  // Around a command that the program runs: suspend() shows the cursor where the video left
  // it, with normal attributes and line wrap for what the command writes; resume() turns wrap
  // off again. The keyboard's mode stays the program's throughout (no echo, no line editing,
  // no signal from a key), so keys typed meanwhile wait, unchanged and in order, for the
  // program. Redraw the video after resume(): the command may have written.
  void suspend();
  void resume();
  bool suspended() const { return suspended_; }

 private:
  Terminal(int fd, bool owns_fd, bool keyboard, TerminalTraits traits);
  void enter_program_mode();
  void send_control(std::string_view sequence);

  int fd_;
  bool owns_fd_;
  bool keyboard_;
  TerminalTraits traits_;
  bool restored_ = false;
  bool suspended_ = false;
  termios original_{};
};

}  // namespace host
