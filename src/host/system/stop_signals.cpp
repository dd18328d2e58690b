/*
 * Turns the first SIGTERM, SIGHUP or SIGINT into a stored number and a readable pipe, so that a
 * run can notice it where it chooses. The handler sets both, and the query functions only read
 * them. install_stop_signals() must come first, as until then these signals keep the action the
 * process started with.
 */
#include "host/system/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace host {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Process-wide by nature: a signal handler can reach nothing else.
volatile sig_atomic_t g_stop_signal = 0;
int g_wake[2] = {-1, -1};
bool g_installed = false;

// Async-signal-safe: a store and a write().
void on_stop(int signal_number) {
  int saved_errno = errno;
  if (g_stop_signal == 0) g_stop_signal = signal_number;
  char byte = 1;
  if (g_wake[1] >= 0) {
    ssize_t written = ::write(g_wake[1], &byte, 1);
    (void)written;  // a full pipe is readable already
  }
  errno = saved_errno;
}

}  // namespace

void install_stop_signals() {
  if (g_installed) return;
  g_installed = true;
  // Made before the handlers go in, so on_stop finds its write end ready. Non-blocking, since a
  // full pipe must not hang the handler.
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;

  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  // Each handler run holds back all three in its thread, so none cuts in between on_stop's test
  // and store.
  for (int signal_number : kStopSignals) sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kStopSignals) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int stop_signal() { return g_stop_signal; }

int stop_wake_fd() { return g_wake[0]; }

int exit_status_after_stop(int status) {
  int signal_number = g_stop_signal;
  return signal_number != 0 ? 128 + signal_number : status;
}

}  // namespace host
