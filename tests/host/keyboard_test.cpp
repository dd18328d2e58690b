// Key decoding from terminal bytes, the redirected keyboard, and the terminal keyboard on a pty.
#include "host/console/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/console/terminal.h"
#include "host/system/stop_signals.h"
#include "support/scratch_folder.h"

namespace {

using host::decode_terminal_key;
using host::Key;
using host::KeyDecode;

Key ch(uint8_t c) { return Key{c, 0}; }
Key ext(uint8_t scan) { return Key{0, scan}; }

struct DecodeCase {
  const char* name;
  std::string bytes;
  Key key;
  size_t length;
};

TEST(DecodeTerminalKey, CompleteKeys) {
  const DecodeCase cases[] = {
      {"letter", "a", ch('a'), 1},
      {"Enter is CR", "\r", ch(Key::kEnter), 1},
      {"DEL is Backspace", "\x7f", ch(Key::kBackspace), 1},
      {"BS is Backspace", "\x08", ch(Key::kBackspace), 1},
      {"Tab", "\t", ch(Key::kTab), 1},
      {"Ctrl-C is the key 3", "\x03", ch(Key::kCtrlC), 1},
      {"NUL is Ctrl-@, no break", std::string(1, '\0'), ext(Key::kCtrlAt), 1},
      {"Up", "\x1b[A", ext(Key::kUp), 3},
      {"Down", "\x1b[B", ext(Key::kDown), 3},
      {"Right", "\x1b[C", ext(Key::kRight), 3},
      {"Left", "\x1b[D", ext(Key::kLeft), 3},
      {"Left in application mode", "\x1bOD", ext(Key::kLeft), 3},
      {"Home CSI H", "\x1b[H", ext(Key::kHome), 3},
      {"Home SS3 H", "\x1bOH", ext(Key::kHome), 3},
      {"Home 1~", "\x1b[1~", ext(Key::kHome), 4},
      {"Home 7~", "\x1b[7~", ext(Key::kHome), 4},
      {"End CSI F", "\x1b[F", ext(Key::kEnd), 3},
      {"End 4~", "\x1b[4~", ext(Key::kEnd), 4},
      {"End 8~", "\x1b[8~", ext(Key::kEnd), 4},
      {"Ins", "\x1b[2~", ext(Key::kIns), 4},
      {"Del", "\x1b[3~", ext(Key::kDel), 4},
      {"PgUp", "\x1b[5~", ext(Key::kPgUp), 4},
      {"PgDn", "\x1b[6~", ext(Key::kPgDn), 4},
      {"Ctrl-Left: modifier ignored", "\x1b[1;5D", ext(Key::kLeft), 6},
      {"Shift-Del: modifier ignored", "\x1b[3;2~", ext(Key::kDel), 6},
      {"e acute from UTF-8", "\xc3\xa9", ch(0x82), 2},
      {"box line from UTF-8", "\xe2\x94\x82", ch(0xB3), 3},
      {"no such character in cp850", "\xe2\x82\xac", ch('?'), 3},  // the euro sign
      {"only the first key is taken", "ab", ch('a'), 1},
      {"Alt-x is Esc, then x", "\x1bx", ch(Key::kEsc), 1},
  };
  for (const DecodeCase& c : cases) {
    KeyDecode d = decode_terminal_key(c.bytes, true);
    EXPECT_EQ(d.status, KeyDecode::Complete) << c.name;
    EXPECT_EQ(d.key, c.key) << c.name;
    EXPECT_EQ(d.length, c.length) << c.name;
  }
}

TEST(DecodeTerminalKey, UnknownSequencesAreDroppedWhole) {
  const DecodeCase cases[] = {
      {"F1 SS3", "\x1bOP", {}, 3},
      {"F5", "\x1b[15~", {}, 5},
      {"Linux console F1", "\x1b[[A", {}, 4},
      {"stray continuation byte", "\xa9", {}, 1},
      {"broken UTF-8 stops at the bad byte",
       "\xc3"
       "a",
       {},
       1},
  };
  for (const DecodeCase& c : cases) {
    KeyDecode d = decode_terminal_key(c.bytes, true);
    EXPECT_EQ(d.status, KeyDecode::Ignored) << c.name;
    EXPECT_EQ(d.length, c.length) << c.name;
  }
}

// A lone ESC, or a sequence or character cut short, waits for more while more may come;
// once the short wait is over, an ESC is the Esc key.
TEST(DecodeTerminalKey, CutShortWaitsThenEscWins) {
  for (std::string bytes : {"\x1b", "\x1b[", "\x1b[1;", "\x1bO"}) {
    EXPECT_EQ(decode_terminal_key(bytes, true).status, KeyDecode::NeedMore) << bytes;
    KeyDecode late = decode_terminal_key(bytes, false);
    EXPECT_EQ(late.status, KeyDecode::Complete) << bytes;
    EXPECT_EQ(late.key, ch(Key::kEsc)) << bytes;
    EXPECT_EQ(late.length, 1u) << bytes;
  }
  EXPECT_EQ(decode_terminal_key("\xc3", true).status, KeyDecode::NeedMore);
  EXPECT_EQ(decode_terminal_key("\xc3", false).status, KeyDecode::Ignored);
}

// Standard input replaced for the life of one test.
class StdinReplaced {
 public:
  explicit StdinReplaced(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinReplaced() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(RedirectedKeyboard, GivesBytesAsKeysAndNothingAfterTheEnd) {
  ScratchFolder scratch;
  scratch.write("in", std::string("ab\x1b\r\n\x03", 6));
  StdinReplaced in(open((scratch / "in").c_str(), O_RDONLY));
  auto keyboard = host::open_keyboard();
  EXPECT_TRUE(keyboard->redirected());
  std::vector<Key> keys;
  while (auto key = keyboard->poll()) keys.push_back(*key);
  EXPECT_EQ(keys, (std::vector<Key>{ch('a'), ch('b'), ch(27), ch(13), ch(10), ch(3)}));
  // The end of input is no key, again and again, and never a wait.
  EXPECT_FALSE(keyboard->poll());
  EXPECT_FALSE(keyboard->wait());
  EXPECT_FALSE(keyboard->poll());
}

TEST(RedirectedKeyboard, ReadsOneByteAtATimeSoTheFileIsWhereTheProgramLeftIt) {
  ScratchFolder scratch;
  scratch.write("in", "xyz");
  StdinReplaced in(open((scratch / "in").c_str(), O_RDONLY));
  auto keyboard = host::open_keyboard();
  EXPECT_EQ(keyboard->wait(), ch('x'));
  EXPECT_EQ(lseek(STDIN_FILENO, 0, SEEK_CUR), 1);
}

TEST(RedirectedKeyboard, PollOnAnEmptyPipeDoesNotBlock) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StdinReplaced in(fds[0]);
  auto keyboard = host::open_keyboard();
  EXPECT_FALSE(keyboard->poll());  // the writer is still open: nothing yet, no wait
  ASSERT_EQ(write(fds[1], "k", 1), 1);
  EXPECT_EQ(keyboard->poll(), ch('k'));
  close(fds[1]);
  EXPECT_FALSE(keyboard->poll());
  EXPECT_FALSE(keyboard->wait());
}

TEST(RedirectedKeyboard, TakeIfWaitingTakesOnlyTheKeyAsked) {
  ScratchFolder scratch;
  scratch.write("in", "\nA");
  StdinReplaced in(open((scratch / "in").c_str(), O_RDONLY));
  auto keyboard = host::open_keyboard();
  EXPECT_TRUE(keyboard->take_if_waiting(ch('\n')));
  EXPECT_FALSE(keyboard->take_if_waiting(ch('\n')));
  EXPECT_EQ(lseek(STDIN_FILENO, 0, SEEK_CUR), 1);  // the A went back to the file
  EXPECT_EQ(keyboard->wait(), ch('A'));
  EXPECT_FALSE(keyboard->take_if_waiting(ch('\n')));
}

TEST(RedirectedKeyboard, TakeIfWaitingOnAPipeKeepsTheOtherKey) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StdinReplaced in(fds[0]);
  ASSERT_EQ(write(fds[1], "B", 1), 1);
  auto keyboard = host::open_keyboard();
  EXPECT_FALSE(keyboard->take_if_waiting(ch('\n')));
  EXPECT_EQ(keyboard->poll(), ch('B'));
  close(fds[1]);
}

// The terminal keyboard, on a pty: the program's side is the slave, the test types into the
// master.
class TerminalKeyboardTest : public testing::Test {
 protected:
  void SetUp() override {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      GTEST_SKIP() << "no pty available here";
    }
    terminal_ = host::Terminal::open_on(slave_, /*keyboard=*/true);
    ASSERT_TRUE(terminal_);
    keyboard_ = host::open_keyboard(terminal_.get());
  }
  void TearDown() override {
    keyboard_.reset();
    terminal_.reset();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Whatever the program mode drew on the terminal (line wrap off) is of no interest here.
  void drain_output() {
    char buffer[256];
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    while (read(master_, buffer, sizeof buffer) > 0) {
    }
    fcntl(master_, F_SETFL, flags);
  }

  int master_ = -1, slave_ = -1;
  std::unique_ptr<host::Terminal> terminal_;
  std::unique_ptr<host::Keyboard> keyboard_;
};

TEST_F(TerminalKeyboardTest, IsRawCtrlCIsAKeyAndNothingEchoes) {
  termios mode{};
  tcgetattr(slave_, &mode);
  EXPECT_FALSE(mode.c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_FALSE(mode.c_iflag & ICRNL);
  EXPECT_FALSE(keyboard_->redirected());
  drain_output();
  type("\x03\r");
  EXPECT_EQ(keyboard_->wait(), ch(Key::kCtrlC));
  EXPECT_EQ(keyboard_->wait(), ch(Key::kEnter));
}

TEST_F(TerminalKeyboardTest, DecodesSequencesAndALoneEsc) {
  type("\x1b[D\xc3\xa9\x1b");
  EXPECT_EQ(keyboard_->wait(), ext(Key::kLeft));
  EXPECT_EQ(keyboard_->wait(), ch(0x82));
  EXPECT_EQ(keyboard_->poll(), ch(Key::kEsc));  // nothing follows the ESC
  EXPECT_FALSE(keyboard_->poll());
}

TEST_F(TerminalKeyboardTest, DiscardThrowsAwayWhatWasTypedAhead) {
  type("abc");
  EXPECT_EQ(keyboard_->wait(), ch('a'));
  keyboard_->discard_typed_ahead();
  EXPECT_FALSE(keyboard_->poll());
  type("d");
  EXPECT_EQ(keyboard_->wait(), ch('d'));
}

// A terminal that hung up (the session dropped) reads as its end: no key, at once and again,
// which the run takes as "no key" and goes on.
TEST_F(TerminalKeyboardTest, AHungUpTerminalGivesNoKeyWithoutWaiting) {
  close(master_);
  master_ = -1;
  EXPECT_FALSE(keyboard_->poll());
  EXPECT_FALSE(keyboard_->poll());
  EXPECT_FALSE(keyboard_->wait());
}

// A stop from outside ends a wait for a key with Ctrl-Break, so a prompt ends as at that key;
// keys typed before it still come first. Run in a child: the stop handlers are the process's.
TEST(StopWhileWaiting, EndsTheWaitWithCtrlBreak) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "redirected input");
    int master = -1, slave = -1, fds[2] = {-1, -1}, ready[2];
    if (terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      GTEST_SKIP() << "no pty available here";
    }
    if (!terminal) {
      ASSERT_EQ(pipe(fds), 0);
    }
    ASSERT_EQ(pipe(ready), 0);
    int writer = terminal ? master : fds[1];
    ASSERT_EQ(write(writer, "k", 1), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      host::install_stop_signals();
      std::unique_ptr<host::Terminal> tty;
      if (terminal) {
        tty = host::Terminal::open_on(slave, true);
      } else {
        dup2(fds[0], STDIN_FILENO);
      }
      auto keyboard = host::open_keyboard(tty.get());
      if (keyboard->wait() != ch('k')) _exit(1);
      if (write(ready[1], "R", 1) != 1) _exit(2);
      if (keyboard->wait() != Key{0, 0}) _exit(3);  // the writer stays open: only the stop ends it
      if (keyboard->wait() != Key{0, 0}) _exit(4);  // and again, never a block
      _exit(host::stop_signal() == SIGTERM ? 0 : 5);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {master, slave, fds[0], fds[1], ready[0], ready[1]}) {
      if (fd >= 0) close(fd);
    }
  }
}

}  // namespace
