#include "host/console/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/system/write_all.h"

namespace host {
namespace {

// Attributes reset, cursor shown, line wrap back on; then the cursor goes to the resting row.
constexpr char kRestoreSequence[] = "\x1b[0m\x1b[?25h\x1b[?7h";
constexpr int kBelowScreen = Video::kRows + 1;
// Normal attributes, the cursor shown and wrap on for a command that runs, the cursor left
// where it is.
constexpr char kSuspendSequence[] = "\x1b[0m\x1b[?25h\x1b[?7h";
constexpr char kWrapOff[] = "\x1b[?7l";

constexpr std::array<int, 10> kRestoringSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                                   SIGBUS,  SIGFPE, SIGILL, SIGABRT, SIGPIPE};

// What the signal handlers and the atexit hook need to put the terminal back. This is the
// one piece of process-wide state: a signal handler can reach nothing else.
struct RestoreState {
  volatile sig_atomic_t armed = 0;
  bool screen = true;  // a terminal without one is sent no sequences
  volatile sig_atomic_t resting_row = kBelowScreen;
  int fd = -1;
  termios original{};
  termios program_mode{};
  volatile sig_atomic_t suspended = 0;  // a command has the terminal
  // Set when something else may have drawn on the terminal: its size changed, or the program
  // was stopped and went on (a shell drew its prompt meanwhile).
  volatile sig_atomic_t disturbed = 0;
  std::array<struct sigaction, kRestoringSignals.size()> previous{};
  std::array<bool, kRestoringSignals.size()> installed{};
};
RestoreState g_restore;
bool g_atexit_registered = false;

// A terminal that went away has nothing left to show: a failed write is no error of the run.
void show(int fd, std::string_view bytes) { (void)host::write_all(fd, bytes); }

// The whole restore sequence for the cursor's resting row, into `out` (at least 48 bytes).
// Below the last row there is no row to move to: a line end from row 25 makes one.
size_t restore_sequence(int resting_row, char* out) {
  size_t n = 0;
  for (const char* p = kRestoreSequence; *p; ++p) out[n++] = *p;
  int row = resting_row < 1 ? 1 : resting_row > Video::kRows ? Video::kRows : resting_row;
  out[n++] = '\x1b';
  out[n++] = '[';
  if (row >= 10) out[n++] = static_cast<char>('0' + row / 10);
  out[n++] = static_cast<char>('0' + row % 10);
  for (const char* p = ";1H"; *p; ++p) out[n++] = *p;
  if (resting_row > Video::kRows) {
    out[n++] = '\r';
    out[n++] = '\n';
  }
  return n;
}

// Async-signal-safe: write() and tcsetattr() only.
void restore_from_state() {
  if (!g_restore.armed) return;
  g_restore.armed = 0;
  int saved_errno = errno;
  char sequence[48];
  if (g_restore.screen) {
    show(g_restore.fd,
         std::string_view(sequence, restore_sequence(g_restore.resting_row, sequence)));
  }
  tcsetattr(g_restore.fd, TCSANOW, &g_restore.original);
  errno = saved_errno;
}

void on_fatal_signal(int signal_number) {
  restore_from_state();
  // Hand the signal to what handled it before (the default: end the process, or a core).
  for (size_t i = 0; i < kRestoringSignals.size(); ++i) {
    if (kRestoringSignals[i] == signal_number && g_restore.installed[i]) {
      sigaction(signal_number, &g_restore.previous[i], nullptr);
    }
  }
  raise(signal_number);  // delivered once this handler returns
}

// The program's mode again, after a stop: the shell that ran meanwhile set its own.
void reenter_program_mode() {
  if (!g_restore.armed || g_restore.suspended) return;
  tcsetattr(g_restore.fd, TCSANOW, &g_restore.program_mode);
  if (g_restore.screen) show(g_restore.fd, kWrapOff);
}

void on_size_change(int) { g_restore.disturbed = 1; }

void on_continue(int) {
  int saved_errno = errno;
  reenter_program_mode();
  g_restore.disturbed = 1;
  errno = saved_errno;
}

// A stop asked from outside (kill -TSTP; the keys send none in the program's mode): the
// terminal is given back as at an exit, the process stops, and once it goes on the program's
// mode comes back and the screen is drawn again.
void on_terminal_stop(int) {
  int saved_errno = errno;
  if (g_restore.armed && !g_restore.suspended) {
    char sequence[48];
    if (g_restore.screen) {
      show(g_restore.fd,
           std::string_view(sequence, restore_sequence(g_restore.resting_row, sequence)));
    }
    tcsetattr(g_restore.fd, TCSANOW, &g_restore.original);
  }
  struct sigaction stop_now {}, ours {};
  stop_now.sa_handler = SIG_DFL;
  sigemptyset(&stop_now.sa_mask);
  sigaction(SIGTSTP, &stop_now, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  raise(SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // the stop happens here
  sigprocmask(SIG_BLOCK, &tstp, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  reenter_program_mode();
  g_restore.disturbed = 1;
  errno = saved_errno;
}

// The handlers that keep the screen right through a size change and a stop.
struct JobSignal {
  int number;
  void (*handler)(int);
};
constexpr std::array<JobSignal, 3> kJobSignals = {
    JobSignal{SIGWINCH, on_size_change}, JobSignal{SIGCONT, on_continue},
    JobSignal{SIGTSTP, on_terminal_stop}};
std::array<struct sigaction, kJobSignals.size()> g_job_previous{};
std::array<bool, kJobSignals.size()> g_job_installed{};

void install_job_handlers() {
  for (size_t i = 0; i < kJobSignals.size(); ++i) {
    struct sigaction previous {};
    sigaction(kJobSignals[i].number, nullptr, &previous);
    g_job_installed[i] = false;
    if (previous.sa_handler == SIG_IGN) continue;  // a stop that the caller turned off
    struct sigaction action {};
    action.sa_handler = kJobSignals[i].handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(kJobSignals[i].number, &action, &g_job_previous[i]) == 0) {
      g_job_installed[i] = true;
    }
  }
}

void remove_job_handlers() {
  for (size_t i = 0; i < kJobSignals.size(); ++i) {
    if (g_job_installed[i]) sigaction(kJobSignals[i].number, &g_job_previous[i], nullptr);
    g_job_installed[i] = false;
  }
}

bool is_stop_signal(int signal_number) {
  return signal_number == SIGTERM || signal_number == SIGHUP || signal_number == SIGINT;
}

void install_handlers() {
  for (size_t i = 0; i < kRestoringSignals.size(); ++i) {
    struct sigaction previous {};
    sigaction(kRestoringSignals[i], nullptr, &previous);
    g_restore.installed[i] = false;
    // A signal that the process was started ignoring (nohup, a trap) stays ignored; a stop
    // that the program handles itself ends through restore() instead.
    if (previous.sa_handler == SIG_IGN) continue;
    if (is_stop_signal(kRestoringSignals[i]) && previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(kRestoringSignals[i], &action, &g_restore.previous[i]) == 0) {
      g_restore.installed[i] = true;
    }
  }
}

void remove_handlers() {
  for (size_t i = 0; i < kRestoringSignals.size(); ++i) {
    if (g_restore.installed[i]) sigaction(kRestoringSignals[i], &g_restore.previous[i], nullptr);
    g_restore.installed[i] = false;
  }
}

// What the terminal on `fd` can show, from the environment and its size.
TerminalTraits learn_traits(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) size = winsize{};
  return terminal_traits(std::getenv("NO_COLOR"), std::getenv("TERM"), size.ws_row, size.ws_col,
                         locale_charset());
}

}  // namespace

std::unique_ptr<Terminal> Terminal::open() {
  bool input = isatty(STDIN_FILENO) == 1, output = isatty(STDOUT_FILENO) == 1;
  if (!input && !output) return nullptr;
  if (g_restore.armed) return nullptr;
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool owns = fd >= 0;
  if (!owns) fd = input ? STDIN_FILENO : STDOUT_FILENO;
  return std::unique_ptr<Terminal>(new Terminal(fd, owns, input, learn_traits(fd)));
}

std::unique_ptr<Terminal> Terminal::open_on(int fd, bool keyboard, TerminalTraits traits) {
  if (isatty(fd) != 1 || g_restore.armed) return nullptr;
  return std::unique_ptr<Terminal>(new Terminal(fd, false, keyboard, traits));
}

Terminal::Terminal(int fd, bool owns_fd, bool keyboard, TerminalTraits traits)
    : fd_(fd), owns_fd_(owns_fd), keyboard_(keyboard), traits_(traits) {
  tcgetattr(fd_, &original_);
  g_restore.screen = traits_.screen;
  g_restore.fd = fd_;
  g_restore.original = original_;
  g_restore.resting_row = kBelowScreen;
  g_restore.suspended = 0;
  g_restore.disturbed = 0;
  g_restore.armed = 1;
  install_handlers();
  install_job_handlers();
  if (!g_atexit_registered) {
    // Also covers an exit() that skips the destructors of main's objects.
    std::atexit(restore_from_state);
    g_atexit_registered = true;
  }
  enter_program_mode();
}

Terminal::~Terminal() {
  restore();
  if (owns_fd_) ::close(fd_);
}

void Terminal::write(std::string_view bytes) {
  if (restored_) return;
  show(fd_, bytes);
}

void Terminal::set_resting_row(int row) {
  if (!restored_) g_restore.resting_row = row;
}

void Terminal::restore() {
  if (restored_) return;
  restored_ = true;
  suspended_ = false;
  remove_handlers();
  remove_job_handlers();
  restore_from_state();
}

bool Terminal::take_disturbed() {
  if (restored_ || !g_restore.disturbed) return false;
  g_restore.disturbed = 0;
  return true;
}

void Terminal::suspend() {
  if (restored_ || suspended_) return;
  send_control(kSuspendSequence);
  suspended_ = true;
  g_restore.suspended = 1;
}

void Terminal::resume() {
  if (restored_ || !suspended_) return;
  suspended_ = false;
  g_restore.suspended = 0;
  send_control(kWrapOff);
}

bool Terminal::is_on(int fd) const {
  if (isatty(fd) != 1) return false;
  // Opened as /dev/tty, this is the controlling terminal, which only a descriptor of that
  // very terminal tells the session of.
  if (owns_fd_) return tcgetsid(fd) >= 0;
  struct stat mine {}, other {};
  if (fstat(fd_, &mine) != 0 || fstat(fd, &other) != 0) return false;
  return mine.st_rdev == other.st_rdev;
}

void Terminal::enter_program_mode() {
  termios mode = original_;
  mode.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | IEXTEN));
  if (keyboard_) {
    // Every key reaches the program as it is: Ctrl-C is the key 3, Ctrl-S and Ctrl-Q are keys,
    // Enter stays CR.
    mode.c_lflag &= static_cast<tcflag_t>(~ISIG);
    mode.c_iflag &= static_cast<tcflag_t>(
        ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP | PARMRK | INPCK));
  } else {
    // The keys are not the program's: Ctrl-C still signals it (a run then stops after the
    // archive in hand), but Ctrl-Z must not stop it with the terminal in this mode.
    mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  }
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  g_restore.program_mode = mode;
  tcsetattr(fd_, TCSANOW, &mode);
  send_control(kWrapOff);
}

void Terminal::send_control(std::string_view sequence) {
  if (traits_.screen) show(fd_, sequence);
}

}  // namespace host
