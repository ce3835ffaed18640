// The program's entry: wires the POSIX host and the PC's serial ports to one
// run, to a watch of the image, or to the list of serial lines. Only this
// file ends the program.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/program_options.h"
#include "host/console_host.h"
#include "host/interrupt.h"
#include "host/linux_file_watch.h"
#include "host/note_text.h"
#include "host/posix_host.h"
#include "os/posix_fd_write.h"
#include "port/pc_ports.h"
#include "port/system/port_list.h"
#include "port/system/posix_system_tree.h"
#include "port/system/sysfs_serial_lines.h"
#include "run/run_sequence.h"
#include "run/watch_run.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// TAVO_COM1 .. TAVO_COM4, read here only.
tavo::WiringValues wiringFromEnvironment() {
  tavo::WiringValues wiring;
  for (size_t i = 0; i < wiring.size(); ++i) {
    wiring[i] = environment(("TAVO_COM" + std::to_string(i + 1)).c_str());
  }
  return wiring;
}

// TAVO_SYSROOT puts a test's own sysfs, /dev and /proc in place of the
// machine's.
std::string systemRoot() {
  return environment("TAVO_SYSROOT");
}

// The machine's lines for a usb: wiring, read when the ports are wired. In a
// test's own tree a node is the file at that place in the tree (a link
// there to a pseudo-terminal stands for the device).
tavo::SerialLineSource serialLines() {
  return [root = systemRoot()] {
    tavo::PosixSystemTree tree(root);
    std::vector<tavo::SerialLineFacts> lines = tavo::readSysfsSerialLines(tree);
    for (tavo::SerialLineFacts& line : lines) line.node.insert(0, root);
    return lines;
  };
}

bool writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return false;
  const bool written = tavo::writeAll(fd, text);
  const int saved = errno;
  const bool closed = ::close(fd) == 0;
  if (!written) errno = saved;
  return written && closed;
}

// The list as text on standard output, and as JSON where --json says: a
// file (beside the text), or standard output in place of the text.
int listSerialLines(const tavo::WiringValues& wiring, const std::optional<std::string>& json) {
  tavo::PosixSystemTree tree(systemRoot());
  const std::vector<tavo::SerialLineFacts> lines = tavo::readSysfsSerialLines(tree);
  tavo::SysfsLineLookup lookup(tree);
  const bool jsonOut = json && *json == "-";
  if (json && !jsonOut && !writeFile(*json, tavo::portListJson(lines, wiring, lookup))) {
    const std::string why = std::strerror(errno);
    tavo::writeAll(2,
                   "tavo: " + tavo::escapeControls(*json) + " could not be written: " + why + "\n");
    return 1;
  }
  const std::string out = jsonOut ? tavo::portListJson(lines, wiring, lookup)
                                  : tavo::portListText(lines, wiring, lookup);
  // The listing is the job: one that cannot be written fails, as --help does.
  if (!tavo::writeAll(1, out)) {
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
  tavo::ProgramOptions options;
  std::string refusal;
  if (!tavo::takeProgramOptions(args, options, refusal)) {
    tavo::writeAll(2, "tavo: " + refusal + "\n");
    return 1;
  }
  const tavo::ProgramMode mode = options.mode;
  const tavo::WiringValues wiring = wiringFromEnvironment();
  if (mode == tavo::ProgramMode::Ports) return listSerialLines(wiring, options.json);

  tavo::installInterruptHandlers();
  tavo::PosixHost host(std::move(args));
  // --timeout holds for every line the run (each load of a watch) makes.
  const auto makePorts = [&host, &wiring, timeoutMs = options.timeoutMs] {
    return tavo::PcPorts::fromWiring(
        wiring, tavo::pendingSignal,
        [&host](const std::string& line) { host.reportDiagnostic(line); }, serialLines(),
        timeoutMs);
  };
  std::unique_ptr<tavo::PcPorts> ports = makePorts();
  int status = 0;
  if (mode == tavo::ProgramMode::Watch) {
    tavo::LinuxFileWatch watch;
    watch.setOnWake([&host] { host.stopIfAsked(); });
    tavo::WatchLines lines;
    lines.ports = [&ports, &makePorts]() -> tavo::PortIo& {
      if (ports->endedMeanwhile()) {
        ports->finish();
        ports = makePorts();
      }
      return *ports;
    };
    lines.loadEnded = [&ports, &makePorts](int com, bool completed) {
      ports->drain();
      // A line that failed is set up afresh next time, unless later loads
      // build on what it holds.
      const tavo::SerialDevice* line = ports->device(com);
      if (completed || (line != nullptr && line->keepsStateAcrossLoads())) return;
      ports->finish();
      ports = makePorts();
    };
    lines.devicePath = [&ports](int com) -> std::string {
      const tavo::SerialDevice* device = ports->device(com);
      return device ? device->localPath() : "";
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
