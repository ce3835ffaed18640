#include "port/system/port_list.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/note_text.h"
#include "port/system/system_console.h"
#include "port/wiring.h"

namespace tavo {

namespace {

constexpr std::string_view kTtyClass = "/sys/class/tty";
constexpr std::string_view kById = "/dev/serial/by-id";
constexpr std::string_view kSysDevices = "/sys/devices";
constexpr std::string_view kSerialBase = "/bus/serial-base/";
constexpr int kSerialBaseDepth = 3;  // the port, its controller, the UART's device
// The usual Linux names of the four PC serial ports, the unset wiring.
constexpr const char* kDefaultDevices[] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};

// The serial_core "type" attribute: the UART the kernel found.
struct UartName {
  int type;
  const char* name;
};
constexpr UartName kUarts[] = {
    {1, "8250"},   {2, "16450"},   {3, "16550"}, {4, "16550A"},   {5, "Cirrus"},
    {6, "16650"},  {7, "16650V2"}, {8, "16750"}, {9, "Startech"}, {10, "16C950/954"},
    {11, "16654"}, {12, "16850"},  {13, "RSA"},
};
constexpr std::string_view kNoUart = "0";  // PORT_UNKNOWN: no chip answered
constexpr std::string_view kConsoleMark = "the system console (never opened)";

struct SerialLine {
  std::string name;    // ttyUSB0
  std::string node;    // /dev/ttyUSB0
  std::string stable;  // /dev/serial/by-id/..., when there is one
  std::string driver;
  std::string uart;  // the UART type, for ports of the serial core
  bool noUart = false;
  bool console = false;  // the kernel's console: a run refuses it
  std::string usb;       // "USB 0403:6001 "FTDI" ..."
  std::vector<std::string> holders;
};

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string uartText(const std::string& type) {
  for (const UartName& u : kUarts) {
    if (type == std::to_string(u.type)) return std::string(u.name) + " UART";
  }
  return "UART type " + type;
}

// The USB device a tty belongs to: the nearest directory above it with a
// vendor id.
std::string usbText(SystemTree& tree, const std::string& ttyDir) {
  std::optional<std::string> path = tree.resolve(ttyDir + "/device");
  if (!path) return "";
  for (std::string at = *path; at.size() > kSysDevices.size() && at.starts_with(kSysDevices);
       at = parentOf(at)) {
    const auto vendor = tree.readAttribute(at + "/idVendor");
    if (!vendor) continue;
    std::string text = "USB " + *vendor + ":" + tree.readAttribute(at + "/idProduct").value_or("?");
    for (const char* field : {"manufacturer", "product"}) {
      if (auto value = tree.readAttribute(at + "/" + field)) text += " \"" + *value + "\"";
    }
    if (auto serial = tree.readAttribute(at + "/serial")) text += " serial \"" + *serial + "\"";
    return text;
  }
  return "";
}

// The driver of the hardware behind a tty. Newer kernels put the serial
// core's own devices (bus serial-base, drivers "port" and "ctrl") between
// the tty and the UART's device: their driver says nothing, the one above
// them does.
std::string driverOf(SystemTree& tree, const std::string& ttyDir) {
  std::optional<std::string> at = tree.resolve(ttyDir + "/device");
  if (!at) return "";
  for (int depth = 0; depth < kSerialBaseDepth; ++depth) {
    const std::optional<std::string> driver = tree.linkTarget(*at + "/driver");
    if (!driver) return "";
    if (driver->find(kSerialBase) == std::string::npos) return baseName(*driver);
    at = parentOf(*at);
  }
  return "";
}

// Programs that hold a device open, from the links in /proc/PID/fd; those of
// other users stay hidden unless this user may look.
std::vector<std::string> holdersOf(SystemTree& tree, const std::string& node,
                                   const std::vector<std::string>& pids) {
  std::vector<std::string> holders;
  for (const std::string& pid : pids) {
    const std::string fdDir = "/proc/" + pid + "/fd";
    for (const std::string& fd : tree.list(fdDir)) {
      if (tree.linkTarget(fdDir + "/" + fd) != node) continue;
      const std::string comm = tree.readAttribute("/proc/" + pid + "/comm").value_or("?");
      holders.push_back(comm + " (pid " + pid + ")");
      break;
    }
  }
  return holders;
}

std::vector<SerialLine> findLines(SystemTree& tree) {
  const std::vector<DeviceNumber> consoles = systemConsoles(tree);
  std::vector<std::string> pids;
  for (const std::string& entry : tree.list("/proc")) {
    if (allDigits(entry)) pids.push_back(entry);
  }
  std::vector<std::pair<std::string, std::string>> byId;  // tty name, link
  for (const std::string& link : tree.list(kById)) {
    const std::string path = std::string(kById) + "/" + link;
    if (auto target = tree.linkTarget(path)) byId.emplace_back(baseName(*target), path);
  }

  std::vector<SerialLine> lines;
  for (const std::string& name : tree.list(kTtyClass)) {
    const std::string dir = std::string(kTtyClass) + "/" + name;
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (!tree.exists(dir + "/device")) continue;
    SerialLine line;
    line.name = name;
    line.node = "/dev/" + name;
    line.driver = driverOf(tree, dir);
    if (auto type = tree.readAttribute(dir + "/type")) {
      line.noUart = *type == kNoUart;
      if (!line.noUart) line.uart = uartText(*type);
    }
    line.usb = usbText(tree, dir);
    if (const auto dev = tree.readAttribute(dir + "/dev")) {
      const std::optional<DeviceNumber> number = parseDeviceNumber(*dev);
      line.console = number && isSystemConsole(consoles, *number);
    }
    for (const auto& [tty, link] : byId) {
      if (tty == name && line.stable.empty()) line.stable = link;
    }
    if (!line.noUart) line.holders = holdersOf(tree, line.node, pids);
    lines.push_back(std::move(line));
  }
  return lines;
}

// What the line is, in a few words: driver, UART or USB identity.
std::string description(const SerialLine& line) {
  std::string text = line.driver.empty() ? "no driver" : line.driver;
  if (line.noUart) return text + ", no UART";
  if (!line.uart.empty()) text += ", " + line.uart;
  if (!line.usb.empty()) text += ", " + line.usb;
  return text;
}

// The line that a wired device path names, if the machine lists it.
const SerialLine* lineFor(SystemTree& tree, const std::string& path,
                          const std::vector<SerialLine>& lines) {
  const std::optional<std::string> resolved = tree.resolve(path);
  for (const SerialLine& line : lines) {
    if (path == line.node || (!line.stable.empty() && path == line.stable)) return &line;
    if (resolved && resolved == tree.resolve(line.node)) return &line;
  }
  return nullptr;
}

std::string wiringText(SystemTree& tree, const std::string& value,
                       const std::vector<SerialLine>& lines) {
  Wiring wiring;
  std::string refusal;
  if (!parseWiring(value, wiring, refusal)) return "refused: " + refusal;
  std::string text;
  if (const auto describe = lineKind(wiring.kind).describe) {
    text = describe(wiring);
  } else if (const SerialLine* line = lineFor(tree, wiring.path, lines)) {
    text = line->node + ", " + description(*line);
    if (line->console) text += ", " + std::string(kConsoleMark);
  } else if (tree.exists(wiring.path)) {
    text = "not a serial line that the kernel lists";
  } else {
    text = "no such device";
  }
  if (wiring.options.dsrFollowsDtr) text += ", DSR taken from DTR";
  return text;
}

// The COM ports whose wiring names the line, as "COM2" or "COM1 COM3".
std::string comsFor(SystemTree& tree, const SerialLine& line, const WiringValues& wiring,
                    const std::vector<SerialLine>& lines) {
  std::string coms;
  for (size_t i = 0; i < wiring.size(); ++i) {
    const std::string value = wiring[i].empty() ? kDefaultDevices[i] : wiring[i];
    Wiring parsed;
    std::string refusal;
    if (!parseWiring(value, parsed, refusal) || parsed.kind != WiringKind::Device) continue;
    if (lineFor(tree, parsed.path, lines) != &line) continue;
    if (!coms.empty()) coms += ' ';
    coms += "COM" + std::to_string(i + 1);
  }
  return coms;
}

}  // namespace

std::string listPorts(SystemTree& tree, const WiringValues& wiring) {
  const std::vector<SerialLine> lines = findLines(tree);
  // Every line holds outside text (names, USB strings, program names, the
  // wiring): each is escaped whole, as a note is, so none acts on the terminal.
  std::vector<std::string> out;
  std::string withoutUart;
  size_t shown = 0;
  for (const SerialLine& line : lines) {
    if (line.noUart) {
      withoutUart += (withoutUart.empty() ? "" : ", ") + line.node;
      continue;
    }
    ++shown;
    std::string text = line.stable.empty() ? line.node : line.stable + " -> " + line.node;
    if (!tree.exists(line.node)) text += " (no device node)";
    text += ", " + description(line);
    if (line.console) text += ", " + std::string(kConsoleMark);
    if (!line.holders.empty()) {
      text += ", held by";
      for (const std::string& holder : line.holders) text += " " + holder;
    } else if (!line.console) {
      text += ", free";
    }
    const std::string coms = comsFor(tree, line, wiring, lines);
    if (!coms.empty()) text += ", " + coms;
    out.push_back(std::move(text));
  }
  if (shown == 0) {
    out.emplace_back(
        "No serial lines found: nothing in /sys/class/tty has a device behind it (a USB adapter "
        "shows as ttyUSB or ttyACM once its driver is loaded: see dmesg, lsusb)");
  }
  if (!withoutUart.empty())
    out.push_back("No UART behind " + withoutUart + " (8250 ports the kernel keeps)");
  for (size_t i = 0; i < wiring.size(); ++i) {
    const std::string com = "COM" + std::to_string(i + 1);
    const bool unset = wiring[i].empty();
    const std::string value = unset ? kDefaultDevices[i] : wiring[i];
    out.push_back(com + ": " + value + (unset ? " (TAVO_" + com + " unset)" : "") + ": " +
                  wiringText(tree, value, lines));
  }
  std::string listing;
  for (const std::string& text : out) listing += escapeControls(text) + "\n";
  return listing;
}

}  // namespace tavo
