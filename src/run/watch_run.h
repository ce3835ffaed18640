// The firmware developer's loop: the download as usual, then again each time
// the image file changes, until Ctrl-C.
//
// Principles of operation. Every load is one whole run (tavo.set read, the
// command line, the checks, the box, the download, tavo.set written), so a
// load does what `tavo ARGS` does. The image is watched from the moment the
// first run has named it, before it is read, at the path where the DOS
// lookup finds it; a change during the first load starts the second. A
// watch that cannot be set up ends the watch after the first load, with a
// note and a failed status. Between loads the program sleeps in the
// system until the image's directory reports a change of the image; a load
// starts once the image has been quiet for the settle time, so a build that
// is still writing is never loaded half done. A change during a load waits
// in the system and starts the next load after it. A load that fails says
// why and the watch goes on; after a load that did not complete, the serial
// device (when the port is wired to one) is watched as well, so that an
// adapter plugged in again is loaded at once.
//
// The serial lines stay open from load to load, so the simulator's report
// holds every load of the watch; lines whose device was lost or could not
// be opened are set up afresh before the next load, and a network line the
// server closed while the watch waited is connected again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/file_watch.h"
#include "host/host_services.h"
#include "host/watch_console.h"
#include "port/port_io.h"
#include "run/run_result.h"
#include "run/run_sequence.h"

namespace tavo {

// How long the image must be left alone before it is loaded.
inline constexpr int kSettleMs = 200;

struct WatchLines {
  // The lines for the next load.
  std::function<PortIo&()> ports;
  // After a load through COM port `com` (0 when none was named): the bytes
  // sent have left the line; after a load that did not complete, lines
  // that can come back (a device, a network line) are set up afresh.
  std::function<void(int com, bool completed)> loadEnded;
  // The device path behind COM port `com` (1 to 4); empty when the port is
  // not wired to a device (the simulator, a network line).
  std::function<std::string(int com)> devicePath;
  // What each load's run is given (the image's lookup, the clock, a check
  // of the image); the watch adds its own start to imageNamed.
  RunHooks run;
  // After each load, just before its status line: what the load did.
  std::function<void(const RunResult& result)> loadResult;
};

// Returns the exit status: after Ctrl-C while waiting, 0 when the last load
// completed and 128 + signal when it did not; a load cut short by a signal
// ends the watch with 128 + signal. A first run that is not a download
// (help, a command, no image named) ends the watch with its own status; an
// image that cannot be watched, or a watch that breaks, with 1.
int watchRun(HostServices& host, WatchConsole& console, FileWatch& watch, const WatchLines& lines);

}  // namespace tavo
