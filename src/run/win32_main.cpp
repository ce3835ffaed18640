// The program's entry on Windows: wires the Windows host and the PC's serial
// ports to one run. A watch of the image and the list of serial lines read
// the POSIX system (inotify, sysfs) and are not offered here. Only this file
// ends the program.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/program_options.h"
#include "host/console_host.h"
#include "host/interrupt.h"
#include "port/pc_ports.h"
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
  const std::unique_ptr<tavo::ScreenHost> console = tavo::consoleHost(std::move(args));
  tavo::ScreenHost& host = *console;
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
  std::unique_ptr<tavo::PcPorts> ports =
      tavo::PcPorts::fromWiring(wiringFromEnvironment(), tavo::pendingSignal,
                                [&host](const std::string& line) { host.reportDiagnostic(line); });
  auto run = std::make_unique_for_overwrite<tavo::RunState>();
  const int status = tavo::runSequence(host, *ports, *run);
  ports->finish();
  host.finish();
  return status;
}
