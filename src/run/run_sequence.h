// One run of the program: from the command tail to the single exit.
#pragma once

#include "host/host_services.h"
#include "port/port_io.h"
#include "run/run_state.h"

namespace tavo {

// Runs the steps in their fixed order and ends through host.endRun; returns
// the exit status it gave. `run` must be fresh (all zero).
int runSequence(HostServices& host, PortIo& ports, RunState& run);

}  // namespace tavo
