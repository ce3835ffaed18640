// The program around the run, the same on every platform once its entry has
// made the host: one run or a watch of the image, over the PC's ports as the
// wiring makes them, with --timeout for every line and --json's result
// written for the run or for each load. The entry hands in what only its
// platform has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/program_options.h"
#include "host/file_watch.h"
#include "host/screen_host.h"
#include "port/pc_ports.h"
#include "port/system/serial_lines.h"
#include "port/wiring.h"
#include "report/result_file.h"

namespace tavo {

struct ProgramPlatform {
  std::function<uint64_t()> nowNs;  // the monotonic time, in nanoseconds
  SerialLineSource serialLines;     // the machine's lines, for a usb: wiring
  // The image's watch, for --watch.
  std::function<std::unique_ptr<FileWatch>()> makeWatch;
  // The device to watch after a load through COM port `com` did not
  // complete; empty when the port is not wired to a device.
  std::function<std::string(const PcPorts& ports, int com)> devicePath;
};

// Returns the exit status. `words` are the DOS command line's words, for
// the result; `jsonFile` is --json's file, opened, or null without --json.
int runProgram(ScreenHost& host, const ProgramOptions& options, const WiringValues& wiring,
               const std::vector<std::string>& words, ResultFile* jsonFile,
               const ProgramPlatform& platform);

}  // namespace tavo
