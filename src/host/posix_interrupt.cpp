#include <csignal>

#include "host/interrupt.h"

namespace tavo {

namespace {

volatile std::sig_atomic_t gPending = 0;
volatile std::sig_atomic_t gStopRequested = 0;

extern "C" void noteSignal(int signal) {
  // The three signals are blocked while this runs, so the first one stays.
  if (gPending == 0) gPending = signal;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void noteStopRequest(int) {
  gStopRequested = 1;
}

bool setStopAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Blocked reads and writes go on; a sleep returns early and the host
  // looks at the request there.
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTSTP, &action, nullptr) == 0;
}

}  // namespace

bool installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
  bool ok = true;
  for (int signal : kStopSignals) {
    if (sigaction(signal, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

int pendingSignal() {
  return gPending;
}

void clearPendingSignal() {
  gPending = 0;
}

bool installStopHandler() {
  // A process started with Ctrl-Z ignored (by whoever started it) keeps it so.
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) != 0) return false;
  if (current.sa_handler == SIG_IGN) return true;
  return setStopAction(noteStopRequest);
}

void removeStopHandler() {
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler == noteStopRequest) {
    setStopAction(SIG_DFL);
  }
  gStopRequested = 0;
}

bool stopRequested() {
  return gStopRequested != 0;
}

void stopProcess() {
  setStopAction(SIG_DFL);
  gStopRequested = 0;
  raise(SIGTSTP);  // returns once the process is continued
  setStopAction(noteStopRequest);
}

}  // namespace tavo
