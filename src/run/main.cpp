// The program's entry: wires the POSIX host and the PC's serial ports to one
// run. Only this file ends the program.
#include <memory>
#include <string>
#include <vector>

#include "host/interrupt.h"
#include "host/posix_host.h"
#include "port/pc_ports.h"
#include "run/run_sequence.h"

int main(int argc, char** argv) {
  tavo::openStandardDescriptors();
  tavo::installInterruptHandlers();
  tavo::PosixHost host(std::vector<std::string>(argv + 1, argv + argc));
  std::unique_ptr<tavo::PcPorts> ports = tavo::PcPorts::fromEnvironment(
      tavo::pendingSignal, [&host](const std::string& line) { host.reportDiagnostic(line); });
  // Every pause on the wire starts once the bytes before it have left.
  host.setBeforeWait([&ports] { ports->drain(); });
  auto run = std::make_unique<tavo::RunState>();
  const int status = tavo::runSequence(host, *ports, *run);
  ports->finish();
  host.finish();
  return status;
}
