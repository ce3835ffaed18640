// The program's entry on Windows: wires the Windows host and the PC's serial
// ports to one run, to a watch of the image, or to the list of serial lines.
// Only this file ends the program.
//
// A COM port is no file: after a load that did not complete through a COM
// port, the watch looks its name up among the DOS device names every second
// (never opening it) and loads again once it is back (an adapter plugged in
// again), as well as at the next change of the image.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/program_options.h"
#include "host/interrupt.h"
#include "host/note_text.h"
#include "host/win32_console.h"
#include "host/win32_file_watch.h"
#include "host/win32_host.h"
#include "os/win32_text.h"
#include "os/win32_time.h"
#include "port/pc_ports.h"
#include "port/system/com_line_lookup.h"
#include "port/system/port_list.h"
#include "port/system/win32_serial_lines.h"
#include "port/wiring.h"
#include "report/result_file.h"
#include "run/program_run.h"

namespace {

// TAVO_COM1 .. TAVO_COM4, read here only; empty when unset.
tavo::WiringValues wiringFromEnvironment() {
  tavo::WiringValues wiring;
  for (size_t i = 0; i < wiring.size(); ++i) {
    const char* value = std::getenv(("TAVO_COM" + std::to_string(i + 1)).c_str());
    wiring[i] = value ? value : "";
  }
  return wiring;
}

// The COM port or \\.\ path behind COM port `com` when it is wired to one;
// empty for the simulator and network lines.
std::string devicePathOf(const tavo::WiringValues& wiring, int com) {
  const std::string& value = wiring[static_cast<size_t>(com - 1)];
  if (value.empty()) return "COM" + std::to_string(com);
  tavo::Wiring parsed;
  std::string refusal;
  if (!tavo::parseWiring(value, parsed, refusal)) return {};
  return parsed.kind == tavo::WiringKind::Device ? parsed.path : "";
}

// A COM name the system knows, listed or not (the DOS device names).
bool comPresent(std::string_view name) {
  const std::wstring wide = tavo::wideFromUtf8(name);
  wchar_t target[1024];
  return ::QueryDosDeviceW(wide.c_str(), target, 1024) != 0 ||
         ::GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// The list of the machine's serial lines, from SetupAPI.
int listThisMachine(const tavo::WiringValues& wiring, const std::optional<std::string>& json) {
  const std::vector<tavo::SerialLineFacts> lines = tavo::systemSerialLines();
  tavo::ComLineLookup lookup(comPresent);
  tavo::ListingOutput output;
  output.out = [](std::string_view text, std::string& why) {
    if (tavo::writeUtf8(::GetStdHandle(STD_OUTPUT_HANDLE), text)) return true;
    why = tavo::systemErrorText(::GetLastError());
    return false;
  };
  output.err = [](std::string_view text) {
    tavo::writeUtf8(::GetStdHandle(STD_ERROR_HANDLE), text);
  };
  return tavo::listSerialLines(lines, lookup, wiring, json, output);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tavo::ProgramOptions options;
  std::string refusal;
  const bool taken = tavo::takeProgramOptions(args, options, refusal);
  const tavo::ProgramMode mode = options.mode;
  const tavo::WiringValues wiring = wiringFromEnvironment();
  if (taken && mode == tavo::ProgramMode::Ports) return listThisMachine(wiring, options.json);
  tavo::installInterruptHandlers();
  // --json FILE is opened first: one that cannot be written ends the program
  // before anything is sent.
  std::unique_ptr<tavo::ResultFile> jsonFile;
  std::string jsonRefusal;
  if (taken && options.json) {
    jsonFile = tavo::openResultFile(
        *options.json, [] { return tavo::pendingSignal() != 0; }, jsonRefusal);
  }
  // The host reads the command line itself, as typed, less the program's words.
  tavo::Win32HostOptions hostOptions;
  hostOptions.programWords = static_cast<size_t>(argc - 1) - args.size();
  if (jsonFile && jsonFile->toStandardOutput()) {
    hostOptions.output = tavo::Win32HostOptions::Output::Hidden;
  }
  tavo::Win32Host host(::GetCommandLineW(), hostOptions);
  if (!taken) {
    host.reportDiagnostic(refusal);
    host.finish();
    return host.endRun(tavo::RunExit::Failed);
  }
  if (options.json && !jsonFile) {
    host.reportDiagnostic(jsonRefusal);
    host.finish();
    return host.endRun(tavo::RunExit::Failed);
  }
  tavo::ProgramPlatform platform;
  platform.nowNs = tavo::win32MonotonicNs;
  platform.serialLines = tavo::systemSerialLines;
  platform.makeWatch = [] { return std::make_unique<tavo::Win32FileWatch>(); };
  platform.devicePath = [&wiring](const tavo::PcPorts&, int com) {
    return devicePathOf(wiring, com);
  };
  const int status = tavo::runProgram(host, options, wiring, args, jsonFile.get(), platform);
  host.finish();
  return status;
}
