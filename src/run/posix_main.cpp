// The program's entry: wires the POSIX host and the PC's serial ports to one
// run, to a watch of the image, or to the list of serial lines. Only this
// file ends the program.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/usage.h"
#include "host/console_host.h"
#include "host/interrupt.h"
#include "host/posix_fd_write.h"
#include "host/posix_file_watch.h"
#include "host/posix_host.h"
#include "port/net_line.h"
#include "port/pc_ports.h"
#include "port/port_list.h"
#include "port/posix_system_tree.h"
#include "port/sim_device.h"
#include "run/run_sequence.h"
#include "run/watch_run.h"

namespace {

// The line itself, behind a DSR taken from DTR.
tavo::SerialDevice* lineOf(const tavo::PcPorts& ports, int com) {
  tavo::SerialDevice* line = ports.device(com);
  if (auto* wired = dynamic_cast<tavo::DsrFromDtr*>(line)) line = &wired->inner();
  return line;
}

// A network server may close a connection left idle between a watch's loads.
bool networkLineEnded(const tavo::PcPorts& ports) {
  for (int com = 1; com <= 4; ++com) {
    auto* net = dynamic_cast<tavo::NetLine*>(lineOf(ports, com));
    if (net != nullptr && net->endedMeanwhile()) return true;
  }
  return false;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// TAVO_SYSROOT puts a test's own sysfs, /dev and /proc in place of the
// machine's.
int listSerialLines() {
  tavo::PosixSystemTree tree(environment("TAVO_SYSROOT"));
  tavo::WiringValues wiring;
  for (size_t i = 0; i < wiring.size(); ++i) {
    wiring[i] = environment(("TAVO_COM" + std::to_string(i + 1)).c_str());
  }
  // The listing is the job: one that cannot be written fails, as --help does.
  if (!tavo::writeAll(1, tavo::listPorts(tree, wiring))) {
    const std::string why = std::strerror(errno);
    tavo::writeAll(2, "tavo: standard output could not be written: " + why + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavo::openStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  const tavo::ProgramMode mode = tavo::takeProgramMode(args);
  if (mode == tavo::ProgramMode::Ports) return listSerialLines();

  tavo::installInterruptHandlers();
  tavo::PosixHost host(std::move(args));
  const auto makePorts = [&host] {
    return tavo::PcPorts::fromEnvironment(
        tavo::pendingSignal, [&host](const std::string& line) { host.reportDiagnostic(line); });
  };
  std::unique_ptr<tavo::PcPorts> ports = makePorts();
  int status = 0;
  if (mode == tavo::ProgramMode::Watch) {
    tavo::PosixFileWatch watch;
    watch.setOnWake([&host] { host.stopIfAsked(); });
    tavo::WatchLines lines;
    lines.ports = [&ports, &makePorts]() -> tavo::PortIo& {
      if (networkLineEnded(*ports)) {
        ports->finish();
        ports = makePorts();
      }
      return *ports;
    };
    lines.loadEnded = [&ports, &makePorts](int com, bool completed) {
      ports->drain();
      // The simulator keeps its memory and its report across loads; a
      // device or a network line that failed is opened afresh next time.
      tavo::SerialDevice* line = lineOf(*ports, com);
      if (completed || dynamic_cast<tavo::SimDevice*>(line) != nullptr) return;
      ports->finish();
      ports = makePorts();
    };
    lines.devicePath = [&ports](int com) -> std::string {
      tavo::SerialDevice* device = ports->device(com);
      const std::string name = device ? device->name() : "";
      return name.starts_with('/') ? name : "";
    };
    lines.foundPath = [&host](std::string_view name) { return host.foundPath(name); };
    status = tavo::watchRun(host, host, watch, lines);
  } else {
    auto run = std::make_unique_for_overwrite<tavo::RunState>();
    status = tavo::runSequence(host, *ports, *run);
  }
  ports->finish();
  host.finish();
  return status;
}
