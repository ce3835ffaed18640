// The program's entry: wires the POSIX host and the PC's serial ports to one
// run, to a watch of the image, or to the list of serial lines. Only this
// file ends the program.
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
#include "os/posix_time.h"
#include "port/pc_ports.h"
#include "port/system/port_list.h"
#include "port/system/posix_system_tree.h"
#include "port/system/sysfs_serial_lines.h"
#include "report/result_file.h"
#include "run/result_writer.h"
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

// The list as text on standard output, and as JSON where --json says: a
// file (beside the text), or standard output in place of the text.
int listSerialLines(const tavo::WiringValues& wiring, const std::optional<std::string>& json) {
  tavo::PosixSystemTree tree(systemRoot());
  const std::vector<tavo::SerialLineFacts> lines = tavo::readSysfsSerialLines(tree);
  tavo::SysfsLineLookup lookup(tree);
  if (json) {
    std::string why;
    const std::unique_ptr<tavo::ResultFile> file = tavo::openResultFile(*json, {}, why);
    const bool written = file && file->write(tavo::portListJson(lines, wiring, lookup), why);
    if (!written) {
      if (file) {
        why = (file->toStandardOutput() ? "standard output" : "--json " + *json) +
              " could not be written: " + why;
      }
      tavo::writeAll(2, "tavo: " + tavo::escapeControls(why) + "\n");
      return 1;
    }
    if (file->toStandardOutput()) return 0;  // the JSON in place of the text
  }
  const std::string out = tavo::portListText(lines, wiring, lookup);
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
  // --json FILE is opened first: one that cannot be written ends the program
  // before anything is sent.
  std::unique_ptr<tavo::ResultFile> jsonFile;
  if (options.json) {
    std::string why;
    jsonFile = tavo::openResultFile(
        *options.json, [] { return tavo::pendingSignal() != 0; }, why);
    if (!jsonFile) {
      tavo::writeAll(2, "tavo: " + tavo::escapeControls(why) + "\n");
      return 1;
    }
  }
  tavo::PosixHostOptions hostOptions;
  if (jsonFile && jsonFile->toStandardOutput()) {
    hostOptions.output = tavo::PosixHostOptions::Output::Hidden;
  }
  const std::vector<std::string> words = args;
  tavo::PosixHost host(std::move(args), 1, 2, hostOptions);
  std::unique_ptr<tavo::ResultWriter> results;
  tavo::RunHooks hooks;
  hooks.foundPath = [&host](std::string_view name) { return host.foundPath(name); };
  hooks.nowNs = tavo::posixMonotonicNs;
  if (jsonFile) {
    host.keepNotes();
    hooks.measure = true;
    results = std::make_unique<tavo::ResultWriter>(*jsonFile, *options.json, words, wiring);
    hooks.imageAllowed = [&host, &results](const std::string& path) {
      std::string why;
      if (results->allows(path, why)) return true;
      host.note(why);
      return false;
    };
  }
  // --timeout holds for every line the run (each load of a watch) makes.
  const auto makePorts = [&host, &wiring, timeoutMs = options.timeoutMs] {
    return tavo::PcPorts::fromWiring(
        wiring, tavo::pendingSignal,
        [&host](const std::string& line) { host.reportDiagnostic(line); }, serialLines(),
        timeoutMs);
  };
  std::unique_ptr<tavo::PcPorts> ports = makePorts();
  // One result written; a result that cannot be written fails the run.
  const auto writeResult = [&host, &ports, &results](const tavo::RunResult& result) {
    const tavo::SerialDevice* device = ports->device(result.com);
    std::string why;
    if (results->write(result, device ? device->name() : "", host.takeNotes(), why)) return true;
    host.note(why);
    return false;
  };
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
    lines.run = hooks;
    bool written = true;
    if (results) {
      lines.loadResult = [&writeResult, &written](const tavo::RunResult& result) {
        written = writeResult(result) && written;
      };
    }
    status = tavo::watchRun(host, host, watch, lines);
    ports->finish();
    if (!written && status == 0) status = 1;
  } else {
    auto run = std::make_unique_for_overwrite<tavo::RunState>();
    const tavo::RunResult result = tavo::runSequence(host, *ports, *run, hooks);
    status = result.status;
    // The line's last notes (a report that could not be written) belong to the run.
    ports->finish();
    if (results && !writeResult(result) && status == 0) status = 1;
  }
  host.finish();
  return status;
}
