// Ctrl-C, SIGTERM and SIGHUP ask the run to stop. The handler only notes the
// signal; the run looks at the note between its steps and unwinds normally,
// so the terminal is left sane and no file is left half written.
#pragma once

namespace tavo {

// Installs the handler for SIGINT, SIGTERM and SIGHUP. Blocking system calls
// are not restarted after it runs (they fail with EINTR), so a caller that is
// waiting sees the note at once. False if the system refused.
bool installInterruptHandlers();

// The first signal that asked the run to stop, or 0.
int pendingSignal();

// Forgets the note (a test runs several interruptions in one process).
void clearPendingSignal();

}  // namespace tavo
