// The terminal's program mode and its restoration: on a pty (settings and bytes, also when a
// signal ends the process), and under tmux, where the screen is read as a person sees it.
#include "host/console/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/console/keyboard.h"
#include "host/console/video.h"
#include "host/system/code_page.h"
#include "support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The program that the tmux test runs: this test binary started with TULVEXA_TERMINAL_HELPER
// set. It draws a screen, records it, reads keys up to Enter, and returns (or waits to be
// killed).

void write_file(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

int run_helper(const std::string& mode) {
  std::unique_ptr<host::Terminal> terminal = host::Terminal::open();
  if (!terminal) return 10;
  host::Video video(*terminal);
  {
    host::Video::Batch batch(video);
    video.fill(1, 25, host::attribute(7));
    video.write(1, 1, "scrolled away", host::attribute(7));
    video.write(2, 1, "TITLE \xB3\xAB\x82 ends on row 1", host::attribute(15));
    video.write(24, 1, std::string(79, '-') + "|", host::attribute(7));
    video.scroll_up(1, 24, host::attribute(7));  // row 1 goes, row 24 moves to row 23
    video.write(25, 1, "row 25 \xB3", host::attribute(7));
    video.write(25, 80, "Z", host::attribute(15));
    video.set_cursor(12, 5);
  }
  std::string model;
  for (int row = 1; row <= 25; ++row) model += host::cp850_to_utf8(video.row_text(row)) + "\n";
  write_file("model", model);
  write_file("pid", std::to_string(getpid()));
  auto keyboard = host::open_keyboard(terminal.get());
  write_file("ready", "");
  std::string keys;
  while (auto key = keyboard->wait()) {
    if (key->ch == host::Key::kEnter) break;
    keys += std::to_string(key->ch) + "," + std::to_string(key->scan) + "\n";
    write_file("keys", keys);
  }
  if (mode == "wait") pause();  // killed by the test
  return 0;
}

[[maybe_unused]] const bool kRanAsHelper = [] {
  const char* mode = std::getenv("TULVEXA_TERMINAL_HELPER");
  if (mode == nullptr) return false;
  std::exit(run_helper(mode));
}();

// ---------------------------------------------------------------------------------------------
// On a pty.

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

constexpr std::string_view kRestored = "\x1b[0m\x1b[?25h\x1b[?7h\x1b[25;1H";

class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      GTEST_SKIP() << "no pty available here";
    }
    tcgetattr(slave_, &before_);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  // What the program side has written so far.
  std::string output() {
    std::string out;
    char buffer[512];
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    fcntl(master_, F_SETFL, flags);
    return out;
  }
  termios now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

  int master_ = -1, slave_ = -1;
  termios before_{};
};

TEST_F(PtyTest, ProgramModeIsRawWithoutWrapAndRestoreGivesEverythingBack) {
  auto terminal = host::Terminal::open_on(slave_, /*keyboard=*/true);
  ASSERT_TRUE(terminal);
  termios raw = now();
  EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
  EXPECT_FALSE(raw.c_iflag & (IXON | ICRNL));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_NE(output().find("\x1b[?7l"), std::string::npos);  // writing column 80 never wraps

  terminal->restore();
  EXPECT_TRUE(same_settings(now(), before_));
  std::string out = output();
  EXPECT_NE(out.find(kRestored), std::string::npos) << out;
  EXPECT_NE(out.find('\n', out.find(kRestored)), std::string::npos);  // one row further down
  terminal->restore();  // a second restore does nothing
  EXPECT_EQ(output(), "");
  terminal.reset();
  EXPECT_EQ(output(), "");
}

TEST_F(PtyTest, RestoreLeavesTheCursorOnTheRestingRowWithoutScrolling) {
  auto terminal = host::Terminal::open_on(slave_, true);
  ASSERT_TRUE(terminal);
  terminal->set_resting_row(18);
  output();
  terminal->restore();
  std::string out = output();
  EXPECT_NE(out.find("\x1b[0m\x1b[?25h\x1b[?7h\x1b[18;1H"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST_F(PtyTest, WithoutTheKeyboardCtrlCStillEndsTheProgramButCtrlZCannotStopIt) {
  auto terminal = host::Terminal::open_on(slave_, /*keyboard=*/false);
  ASSERT_TRUE(terminal);
  termios mode = now();
  EXPECT_FALSE(mode.c_lflag & (ECHO | ICANON));
  EXPECT_TRUE(mode.c_lflag & ISIG);
  EXPECT_EQ(mode.c_cc[VSUSP], _POSIX_VDISABLE);
}

TEST_F(PtyTest, OnlyOneTerminalAtATime) {
  auto first = host::Terminal::open_on(slave_, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(host::Terminal::open_on(slave_, true));
  first.reset();
  EXPECT_TRUE(host::Terminal::open_on(slave_, true));
}

// While a command runs the keys stay the program's: a key typed meanwhile must neither echo,
// nor be edited away (Esc then Backspace), nor turn into a signal (Ctrl-C).
TEST_F(PtyTest, SuspendShowsTheCursorButKeepsTheKeyboardModeAndTheSignals) {
  auto terminal = host::Terminal::open_on(slave_, true);
  ASSERT_TRUE(terminal);
  termios program_mode = now();
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  output();

  terminal->suspend();
  EXPECT_TRUE(terminal->suspended());
  EXPECT_TRUE(same_settings(now(), program_mode));
  EXPECT_EQ(output(), "\x1b[0m\x1b[?25h\x1b[?7h");
  struct sigaction during {};
  sigaction(SIGINT, nullptr, &during);
  EXPECT_EQ(during.sa_handler, before.sa_handler);
  ASSERT_EQ(write(master_, "\x1b\x7f\x03x", 4), 4);

  terminal->resume();
  EXPECT_FALSE(terminal->suspended());
  EXPECT_TRUE(same_settings(now(), program_mode));
  EXPECT_EQ(output(), "\x1b[?7l");  // no echo of the keys either
  auto keyboard = host::open_keyboard(terminal.get());
  std::vector<host::Key> keys;
  while (auto key = keyboard->poll()) keys.push_back(*key);
  EXPECT_EQ(keys, (std::vector<host::Key>{{27, 0}, {8, 0}, {3, 0}, {'x', 0}}));
}

// A stop signal that the program handles itself (the run's, which ends between archives)
// stays with that handler; the crash signals are still the terminal's.
TEST_F(PtyTest, AStopSignalAlreadyHandledIsLeftToItsHandler) {
  struct sigaction own {};
  own.sa_handler = [](int) {};
  sigemptyset(&own.sa_mask);
  struct sigaction old_term {};
  sigaction(SIGTERM, &own, &old_term);
  {
    auto terminal = host::Terminal::open_on(slave_, true);
    ASSERT_TRUE(terminal);
    struct sigaction term {}, segv {};
    sigaction(SIGTERM, nullptr, &term);
    sigaction(SIGSEGV, nullptr, &segv);
    EXPECT_EQ(term.sa_handler, own.sa_handler);
    EXPECT_NE(segv.sa_handler, SIG_DFL);
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, own.sa_handler);
  sigaction(SIGTERM, &old_term, nullptr);
}

// Each way a process can end without its destructors: the terminal is put back anyway.
// A stop from outside (kill -TSTP) hands the terminal back as an exit does; going on takes it
// again, and the screen is to be drawn whole: the shell drew on the terminal meanwhile.
TEST_F(PtyTest, AStopGivesTheTerminalBackAndGoingOnTakesItAgain) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);  // a job of its own, which a stop does stop
    auto terminal = host::Terminal::open_on(slave_, true);
    if (!terminal) _exit(20);
    auto keyboard = host::open_keyboard(terminal.get());
    bool disturbed_before = terminal->take_disturbed();
    if (write(ready[1], "R", 1) != 1) _exit(21);
    keyboard->wait();
    _exit(disturbed_before ? 22 : terminal->take_disturbed() ? 5 : 6);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  termios raw = now();
  output();
  kill(pid, SIGTSTP);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  EXPECT_TRUE(same_settings(now(), before_));
  EXPECT_NE(output().find(kRestored), std::string::npos);
  kill(pid, SIGCONT);
  for (int i = 0; i < 200 && !same_settings(now(), raw); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(same_settings(now(), raw));
  EXPECT_NE(output().find("\x1b[?7l"), std::string::npos);  // wrap off again
  ASSERT_EQ(write(master_, "x", 1), 1);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5);  // told to draw the screen whole
}

TEST_F(PtyTest, RestoredWhenTheProcessEndsAnyOtherWay) {
  struct Case {
    const char* name;
    int sent_signal;      // sent by the test while the program waits for a key; 0: none
    void (*self)();       // or what the program does itself
    int expected_signal;  // 0: an exit with status 3
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, nullptr, SIGTERM},
      {"SIGHUP", SIGHUP, nullptr, SIGHUP},
      {"SIGINT from kill", SIGINT, nullptr, SIGINT},
      {"abort", 0, [] { std::abort(); }, SIGABRT},
      {"a crash", 0, [] { raise(SIGSEGV); }, SIGSEGV},
      {"exit() deep down", 0, [] { std::exit(3); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcsetattr(slave_, TCSANOW, &before_);
    output();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      auto terminal = host::Terminal::open_on(slave_, true);
      if (!terminal) _exit(20);
      auto keyboard = host::open_keyboard(terminal.get());
      if (write(ready[1], "R", 1) != 1) _exit(21);
      if (c.self) c.self();
      keyboard->wait();
      _exit(22);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    if (c.sent_signal) kill(pid, c.sent_signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A crash handler that was there first (a sanitizer's) gets the crash and may end the
    // process with an exit status of its own.
    bool crash_reported = c.expected_signal == SIGSEGV && WIFEXITED(status) &&
                          WEXITSTATUS(status) != 0;
    if (c.expected_signal && !crash_reported) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.expected_signal);
    } else if (!c.expected_signal) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 3);
    }
    EXPECT_TRUE(same_settings(now(), before_));
    EXPECT_NE(output().find(kRestored), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Under tmux.

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TmuxTest : public testing::Test {
 protected:
  void SetUp() override {
    if (shell("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    static int sessions = 0;
    socket_ = "tulvexa-h3-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
  }
  void TearDown() override {
    if (!socket_.empty()) shell(tmux("kill-server") + " >/dev/null 2>&1");
  }

  std::string tmux(const std::string& args) const {
    return "LC_ALL=C.UTF-8 tmux -u -L " + socket_ + " -f /dev/null " + args;
  }

  // Starts the helper in a 100x30 pane behind a plain shell that records the terminal's
  // settings before and after it. False when tmux cannot run here.
  bool start(const std::string& mode) {
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::ofstream(scratch_ / "run.sh") << "cd '" << scratch_.path().string() << "'\n"
                                       << "ulimit -c 0\n"
                                       << "stty -g > before\n"
                                       << "TULVEXA_TERMINAL_HELPER=" << mode << " '" << exe << "'\n"
                                       << "echo $? > status\n"
                                       << "stty -g > after\n"
                                       << "exec sleep 600\n";
    return shell(tmux("new-session -d -x 100 -y 30 -s t 'sh " + (scratch_ / "run.sh").string() +
                      "'")) == 0;
  }

  // Waits for the helper to write `name` (a guard against hanging, not a measure of time).
  bool wait_for(const std::string& name) {
    for (int i = 0; i < 1500; ++i) {
      if (fs::exists(scratch_ / name) && fs::file_size(scratch_ / name) > 0) return true;
      if (name == "ready" && fs::exists(scratch_ / name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ScratchFolder scratch_;
  std::string socket_;
};

TEST_F(TmuxTest, ScreenIsDrawnTopLeftKeysDecodeAndTheTerminalIsRestored) {
  struct Case {
    const char* mode;
    bool killed;  // ended by SIGTERM while waiting, instead of returning
  };
  for (Case c : {Case{"return", false}, Case{"wait", true}}) {
    SCOPED_TRACE(c.mode);
    if (!start(c.mode)) GTEST_SKIP() << "tmux cannot start a session here";
    ASSERT_TRUE(wait_for("ready"));
    shell(tmux("send-keys -t t Left Right Home End IC DC Up Down BSpace Tab x"));
    shell(tmux("send-keys -t t -l \xc3\xa9"));
    shell(tmux("send-keys -t t C-c Escape"));
    // The Esc key is told from the start of a sequence by what follows it, so wait for it.
    for (int i = 0; i < 1500 && read_text(scratch_ / "keys").find("27,0") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shell(tmux("send-keys -t t Enter"));
    if (c.killed) kill(std::stoi(read_text(scratch_ / "pid")), SIGTERM);
    ASSERT_TRUE(wait_for("after"));

    std::vector<std::string> pane = lines_of(shell_output(tmux("capture-pane -p -t t")));
    std::string cursor =
        shell_output(tmux("display -p -t t '#{cursor_x} #{cursor_y} #{cursor_flag}'"));
    std::string row1 = lines_of(shell_output(tmux("capture-pane -e -p -t t -S 0 -E 0")))[0];
    shell(tmux("kill-server"));

    std::vector<std::string> model = lines_of(read_text(scratch_ / "model"));
    ASSERT_EQ(model.size(), 25u);
    pane.resize(30);
    for (int row = 0; row < 25; ++row) EXPECT_EQ(pane[row], model[row]) << "row " << row + 1;
    // Below the screen only what the shell said after the program: its notice of the signal.
    EXPECT_EQ(pane[25], c.killed ? "Terminated" : "");
    for (int row = 26; row < 30; ++row) EXPECT_EQ(pane[row], "") << "row " << row + 1;
    EXPECT_NE(row1.find("\u2502\u00bd\u00e9"), std::string::npos) << row1;  // cp850 shown as UTF-8
    EXPECT_LT(row1.find("97m"), row1.find("TITLE")) << row1;                // in bright white

    EXPECT_EQ(read_text(scratch_ / "after"), read_text(scratch_ / "before"));
    // Column 1 below the screen (after the shell's notice, when killed), and shown.
    EXPECT_EQ(cursor, c.killed ? "0 26 1\n" : "0 25 1\n");
    EXPECT_EQ(read_text(scratch_ / "status"), c.killed ? "143\n" : "0\n");
    EXPECT_EQ(
        read_text(scratch_ / "keys"),
        "0,75\n0,77\n0,71\n0,79\n0,82\n0,83\n0,72\n0,80\n8,0\n9,0\n120,0\n130,0\n3,0\n27,0\n");
    fs::remove(scratch_ / "after");
    fs::remove(scratch_ / "status");
    fs::remove(scratch_ / "keys");
    fs::remove(scratch_ / "ready");
  }
}

}  // namespace
