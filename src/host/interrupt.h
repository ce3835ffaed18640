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

// Ctrl-Z (SIGTSTP) while the screen is drawn live. The handler only notes
// the request; the host stops the process at the run's next step, once the
// terminal is put right, and draws again when the process is continued.
// False if the system refused.
bool installStopHandler();
// SIGTSTP stops the process at once again, as it does by default.
void removeStopHandler();
// True when Ctrl-Z came since the last stopProcess().
bool stopRequested();
// Stops the process as SIGTSTP does and returns once it is continued (fg,
// SIGCONT), with the handler back in place and the request forgotten.
void stopProcess();

}  // namespace tavo
