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
#include "run/program_run.h"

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

// The list of the machine's serial lines, read from sysfs.
int listThisMachine(const tavo::WiringValues& wiring, const std::optional<std::string>& json) {
  tavo::PosixSystemTree tree(systemRoot());
  const std::vector<tavo::SerialLineFacts> lines = tavo::readSysfsSerialLines(tree);
  tavo::SysfsLineLookup lookup(tree);
  tavo::ListingOutput output;
  output.out = [](std::string_view text, std::string& why) {
    if (tavo::writeAll(1, text)) return true;
    why = std::strerror(errno);
    return false;
  };
  output.err = [](std::string_view text) { tavo::writeAll(2, text); };
  return tavo::listSerialLines(lines, lookup, wiring, json, output);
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
  if (mode == tavo::ProgramMode::Ports) return listThisMachine(wiring, options.json);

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
  tavo::ProgramPlatform platform;
  platform.nowNs = tavo::posixMonotonicNs;
  platform.serialLines = serialLines();
  platform.makeWatch = [&host]() -> std::unique_ptr<tavo::FileWatch> {
    auto watch = std::make_unique<tavo::LinuxFileWatch>();
    watch->setOnWake([&host] { host.stopIfAsked(); });
    return watch;
  };
  platform.devicePath = [](const tavo::PcPorts& ports, int com) -> std::string {
    const tavo::SerialDevice* device = ports.device(com);
    return device ? device->localPath() : "";
  };
  const int status = tavo::runProgram(host, options, wiring, words, jsonFile.get(), platform);
  host.finish();
  return status;
}
