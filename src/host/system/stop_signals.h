#pragma once
// Stops asked from outside the run: SIGTERM (a service manager), SIGHUP (a dropped session),
// SIGINT (kill -INT, or Ctrl-C on a terminal whose keys are not the program's). Each only
// asks: the run finishes the archive in hand and ends as Esc ends it. SIGPIPE is ignored, so
// output that can no longer be written fails as a write instead of ending the process.

namespace host {

// Installs the handlers (idempotent). A stop signal that the process was started ignoring
// (nohup) stays ignored. Handlers restart interrupted system calls: a stop never makes a read
// or a write of the run fail.
void install_stop_signals();

// The first stop signal received, 0 while none has come.
int stop_signal();

// Readable once a stop signal has come (never read from it: it stays readable); -1 before
// install_stop_signals(). For waits that must end at a stop (poll it with what they wait for).
int stop_wake_fd();

// `status`, or 128 + the signal's number when a stop signal came.
int exit_status_after_stop(int status);

}  // namespace host
