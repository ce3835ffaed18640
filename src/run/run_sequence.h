// One run of the program: from the command tail to the single exit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/host_services.h"
#include "port/port_io.h"
#include "run/run_result.h"
#include "run/run_state.h"

namespace tavo {

// Told once the run knows what it works on (the settings and the command
// line taken, `run.current` filled, `result.imagePath` found), before the
// image is looked at: a watch of the image starts there, so that a change
// during the load is seen.
using ImageNamed = std::function<void(const RunState& run, const RunResult& result)>;

// What the caller gives a run besides the host and the ports; each may be empty.
struct RunHooks {
  ImageNamed imageNamed;
  // Asked right after imageNamed, with the image's host path: false ends the
  // run as failed before the image is opened, nothing sent (the hook has
  // noted why). For an output that must never be the image.
  std::function<bool(const std::string& imagePath)> imageAllowed;
  // Where the host's file lookup finds `name` (whatever case it was typed
  // in); none: the name as it stands, "\" read as "/".
  std::function<std::string(std::string_view name)> foundPath;
  // A monotonic clock in nanoseconds, for the run's time and (measured) the
  // line's; none: the times are 0.
  std::function<uint64_t()> nowNs;
  // The image's SHA-256, the bytes sent and the line's time are taken: for
  // the result as JSON. They cost time on every byte, so a run that does not
  // write its result leaves them out (none, 0 and 0).
  bool measure = false;
};

// Runs the steps in their fixed order and ends through host.endRun; returns
// what the run did, the exit status it gave included. `run` is a new
// RunState; its load buffer need not be cleared, since the load fills all
// that the download sends.
RunResult runSequence(HostServices& host, PortIo& ports, RunState& run, const RunHooks& hooks = {});

}  // namespace tavo
