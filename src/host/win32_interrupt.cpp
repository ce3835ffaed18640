// Stop requests on Windows: Ctrl-C, Ctrl-Break, the console window closed,
// logoff and shutdown, through SetConsoleCtrlHandler. The handler runs on a
// thread of its own and only notes the request as the POSIX signal that
// means the same, so the exit statuses are the same: 130 for Ctrl-C and
// Ctrl-Break, 129 for a closed console (a hang-up), 143 for logoff and
// shutdown. Windows ends the process once the handler returns from a close,
// logoff or shutdown, so there it waits for the run to wind up (tavo.set
// written whole or not at all, the line drained or dropped); the run's end
// ends the process before that wait is over. There is no Ctrl-Z stop.
#include "host/win32_interrupt.h"

#include <windows.h>

#include "host/interrupt.h"

namespace tavo {

namespace {

constexpr LONG kInterrupt = 2;   // SIGINT
constexpr LONG kHangUp = 1;      // SIGHUP
constexpr LONG kTerminate = 15;  // SIGTERM
// Windows waits 5 s for a handler of a close before it ends the process.
constexpr DWORD kWindUpMs = 4'500;

volatile LONG gPending = 0;

// Made before the handler can run (installInterruptHandlers) or at the first
// look, whichever comes first.
HANDLE stopEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI noteControl(DWORD event) {
  const LONG signal = stopSignalFor(event);
  if (signal == 0) return FALSE;
  // The first request stays.
  ::InterlockedCompareExchange(&gPending, signal, 0);
  ::SetEvent(stopEvent());
  if (signal != kInterrupt) ::Sleep(kWindUpMs);
  return TRUE;
}

}  // namespace

int stopSignalFor(uint32_t controlEvent) {
  switch (controlEvent) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return kInterrupt;
    case CTRL_CLOSE_EVENT:
      return kHangUp;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kTerminate;
    default:
      return 0;
  }
}

void* stopRequestEvent() {
  return stopEvent();
}

bool installInterruptHandlers() {
  stopEvent();
  return ::SetConsoleCtrlHandler(noteControl, TRUE) != 0;
}

int pendingSignal() {
  return static_cast<int>(gPending);
}

void clearPendingSignal() {
  ::InterlockedExchange(&gPending, 0);
  ::ResetEvent(stopEvent());
}

bool installStopHandler() {
  return true;
}

void removeStopHandler() {}

bool stopRequested() {
  return false;
}

void stopProcess() {}

}  // namespace tavo
