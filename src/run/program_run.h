// The program around the run, the same on every platform once its entry has
// made the host: one run or a watch of the image, over the PC's ports as the
// wiring makes them, with --timeout for every line and --json's result
// written for the run or for each load. The entry hands in what only its
// platform has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Where --ports writes: standard output (false, with `why` the system's
// reason, when it does not take it all) and standard error.
struct ListingOutput {
  std::function<bool(std::string_view text, std::string& why)> out;
  std::function<void(std::string_view text)> err;
};

// tavo --ports: the list as text on standard output, and as JSON where
// --json says: a file (beside the text), or standard output in place of the
// text. Returns the exit status: the listing is the job, so one that cannot
// be written fails, as --help does.
int listSerialLines(std::span<const SerialLineFacts> lines, LineLookup& lookup,
                    const WiringValues& wiring, const std::optional<std::string>& json,
                    const ListingOutput& output);

}  // namespace tavo
