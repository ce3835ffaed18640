// The console's control events as the POSIX signals that mean the same
// (win32_interrupt.cpp), so that a stopped run ends with the same status.
#pragma once

#include <cstdint>

namespace tavo {

// SIGINT (2) for Ctrl-C and Ctrl-Break, SIGHUP (1) for a closed console,
// SIGTERM (15) for logoff and shutdown; 0 for any other event.
int stopSignalFor(uint32_t controlEvent);

// A manual-reset event (a HANDLE) set while a stop request is pending, so
// that a wait on system objects (a file watch) ends at once on Ctrl-C.
void* stopRequestEvent();

}  // namespace tavo
