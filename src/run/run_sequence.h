// One run of the program: from the command tail to the single exit.
#pragma once

#include <functional>

#include "host/host_services.h"
#include "port/port_io.h"
#include "run/run_state.h"

namespace tavo {

// Told once the run knows what it works on (the settings and the command
// line taken, `run.current` filled), before the image is looked at: a watch
// of the image starts there, so that a change during the load is seen.
using ImageNamed = std::function<void(const RunState& run)>;

// Runs the steps in their fixed order and ends through host.endRun; returns
// the exit status it gave. `run` is a new RunState; its load buffer need not
// be cleared, since the load fills all that the download sends.
int runSequence(HostServices& host, PortIo& ports, RunState& run,
                const ImageNamed& imageNamed = {});

}  // namespace tavo
