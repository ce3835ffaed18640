#include "host/interrupt.h"

#include <csignal>

namespace tavo {

namespace {

volatile std::sig_atomic_t gPending = 0;

extern "C" void noteSignal(int signal) {
  // The three signals are blocked while this runs, so the first one stays.
  if (gPending == 0) gPending = signal;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

}  // namespace tavo
