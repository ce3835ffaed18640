// The program's entry on Windows: wires the Windows host and the PC's serial
// ports to one run. A watch of the image and the list of serial lines read
// the POSIX system (inotify, sysfs) and are not offered here. Only this file
// ends the program.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/program_options.h"
#include "host/interrupt.h"
#include "host/win32_host.h"
#include "os/win32_time.h"
#include "port/pc_ports.h"
#include "report/result_file.h"
#include "run/result_writer.h"
#include "run/run_sequence.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tavo::ProgramOptions options;
  std::string refusal;
  const bool taken = tavo::takeProgramOptions(args, options, refusal);
  const tavo::ProgramMode mode = options.mode;
  tavo::installInterruptHandlers();
  // --json FILE is opened first: one that cannot be written ends the program
  // before anything is sent.
  std::unique_ptr<tavo::ResultFile> jsonFile;
  std::string jsonRefusal;
  if (taken && mode == tavo::ProgramMode::Run && options.json) {
    jsonFile = tavo::openResultFile(
        *options.json, [] { return tavo::pendingSignal() != 0; }, jsonRefusal);
  }
  tavo::Win32HostOptions hostOptions;
  if (jsonFile && jsonFile->toStandardOutput()) {
    hostOptions.output = tavo::Win32HostOptions::Output::Hidden;
  }
  const std::vector<std::string> words = args;
  const auto console = std::make_unique<tavo::Win32Host>(::GetCommandLineW(), hostOptions);
  tavo::Win32Host& host = *console;
  if (!taken) {
    host.reportDiagnostic(refusal);
    host.finish();
    return host.endRun(tavo::RunExit::Failed);
  }
  if (mode != tavo::ProgramMode::Run) {
    host.reportDiagnostic(std::string(mode == tavo::ProgramMode::Watch ? "--watch" : "--ports") +
                          " is not available on Windows");
    host.finish();
    return host.endRun(tavo::RunExit::Failed);
  }
  if (options.json && !jsonFile) {
    host.reportDiagnostic(jsonRefusal);
    host.finish();
    return host.endRun(tavo::RunExit::Failed);
  }
  const tavo::WiringValues wiring = wiringFromEnvironment();
  std::unique_ptr<tavo::PcPorts> ports =
      tavo::PcPorts::fromWiring(wiring, tavo::pendingSignal,
                                [&host](const std::string& line) { host.reportDiagnostic(line); });
  tavo::RunHooks hooks;
  hooks.foundPath = [&host](std::string_view name) { return host.foundPath(name); };
  hooks.nowNs = tavo::win32MonotonicNs;
  std::unique_ptr<tavo::ResultWriter> results;
  if (jsonFile) {
    host.keepNotes();
    results = std::make_unique<tavo::ResultWriter>(*jsonFile, *options.json, words, wiring);
    hooks.imageAllowed = [&host, &results](const std::string& path) {
      std::string why;
      if (results->allows(path, why)) return true;
      host.note(why);
      return false;
    };
  }
  auto run = std::make_unique_for_overwrite<tavo::RunState>();
  const tavo::RunResult result = tavo::runSequence(host, *ports, *run, hooks);
  int status = result.status;
  // The line's last notes (a report that could not be written) belong to the run.
  ports->finish();
  if (results) {
    const tavo::SerialDevice* device = ports->device(result.com);
    std::string why;
    if (!results->write(result, device ? device->name() : "", host.takeNotes(), why)) {
      host.note(why);
      if (status == 0) status = 1;
    }
  }
  host.finish();
  return status;
}
