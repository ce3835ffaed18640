#include "port/system/sysfs_serial_lines.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "port/system/port_list.h"
#include "port/system/system_console.h"

namespace tavo {

namespace {

constexpr std::string_view kTtyClass = "/sys/class/tty";
constexpr std::string_view kById = "/dev/serial/by-id";
constexpr std::string_view kSysDevices = "/sys/devices";
constexpr std::string_view kPciRoot = "/sys/devices/pci";
constexpr std::string_view kSerialBase = "/bus/serial-base/";
constexpr std::string_view kUdevData = "/run/udev/data/c";  // + MAJOR:MINOR, a character device
constexpr std::string_view kIdPathKey = "E:ID_PATH=";
constexpr int kSerialBaseDepth = 3;  // the port, its controller, the UART's device
// The usual Linux names of the four PC serial ports, the unset wiring.
constexpr std::array<const char*, 4> kDefaultDevices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2",
                                                        "/dev/ttyS3"};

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex attribute of at most `digits` digits (idVendor "0403",
// bInterfaceNumber "00"); nothing when it is not one.
std::optional<unsigned> hexAttribute(const std::optional<std::string>& text, size_t digits) {
  if (!text || text->empty() || text->size() > digits) return std::nullopt;
  unsigned value = 0;
  for (char c : *text) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return value;
}

std::string uartText(const std::string& type) {
  for (const UartName& u : kUarts) {
    if (type == std::to_string(u.type)) return std::string(u.name) + " UART";
  }
  return "UART type " + type;
}

// A PCI function's name, DDDD:BB:DD.F in hex.
bool isPciFunction(const std::string& name) {
  if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 4 || i == 7 || i == 10) continue;
    if (hexDigit(name[i]) < 0) return false;
  }
  return true;
}

// A directory of the USB bus: a device (idVendor, the root hub's too) or
// one of its interfaces (bInterfaceNumber).
bool onUsbBus(SystemTree& tree, const std::string& dir) {
  return tree.exists(dir + "/idVendor") || tree.exists(dir + "/bInterfaceNumber");
}

// udev's ID_PATH computed from the sysfs path, as udev's path_id builds it
// for USB behind a PCI host controller: "pci-" and the controller's PCI
// function, then "-usb-0:" and the nearest USB interface's port path and
// configuration.interface ("1-1.2:1.0" gives "usb-0:1.2:1.0"). It covers
// that case only: a USB controller on another bus (a platform device on an
// ARM board, ...) and a line that is no USB one get none here, and only
// udev's own database names them.
std::string computedIdPath(SystemTree& tree, const std::string& device) {
  std::string at = device;
  while (at.size() > kSysDevices.size() && !onUsbBus(tree, at)) at = parentOf(at);
  const std::string name = baseName(at);
  const size_t dash = name.find('-');
  if (at.size() <= kSysDevices.size() || dash == std::string::npos) return "";
  const std::string usb = "usb-0:" + name.substr(dash + 1);
  while (at.size() > kSysDevices.size() && onUsbBus(tree, at)) at = parentOf(at);
  if (!at.starts_with(kPciRoot) || !isPciFunction(baseName(at))) return "";
  return "pci-" + baseName(at) + "-" + usb;
}

// udev's ID_PATH for the tty: from udev's database where it has one (a
// plain file, named by the device number), else computed.
std::string idPathOf(SystemTree& tree, const std::string& ttyDir, const std::string& device) {
  if (const auto dev = tree.readAttribute(ttyDir + "/dev")) {
    if (parseDeviceNumber(*dev)) {
      const std::string data = tree.readAttribute(std::string(kUdevData) + *dev).value_or("");
      for (size_t start = 0; start < data.size();) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        const std::string_view entry = std::string_view(data).substr(start, end - start);
        if (entry.starts_with(kIdPathKey)) return std::string(entry.substr(kIdPathKey.size()));
        start = end + 1;
      }
    }
  }
  return computedIdPath(tree, device);
}

// The USB device a tty belongs to: the nearest directory above it with a
// vendor id; the interface on the way says which of its lines it is.
std::optional<UsbIdentity> usbOf(SystemTree& tree, const std::string& device) {
  std::optional<UsbIdentity> usb;
  std::optional<unsigned> interface;
  for (std::string at = device; at.size() > kSysDevices.size() && at.starts_with(kSysDevices);
       at = parentOf(at)) {
    if (!interface) interface = hexAttribute(tree.readAttribute(at + "/bInterfaceNumber"), 2);
    const auto vendor = tree.readAttribute(at + "/idVendor");
    if (!vendor) continue;
    usb.emplace();
    usb->vendorId = static_cast<uint16_t>(hexAttribute(vendor, 4).value_or(0));
    usb->productId =
        static_cast<uint16_t>(hexAttribute(tree.readAttribute(at + "/idProduct"), 4).value_or(0));
    usb->manufacturer = tree.readAttribute(at + "/manufacturer").value_or("");
    usb->product = tree.readAttribute(at + "/product").value_or("");
    usb->serial = tree.readAttribute(at + "/serial").value_or("");
    if (interface) usb->interfaceNumber = static_cast<uint8_t>(*interface);
    return usb;
  }
  return usb;
}

// The driver of the hardware behind a tty. Newer kernels put the serial
// core's own devices (bus serial-base, drivers "port" and "ctrl") between
// the tty and the UART's device: their driver says nothing, the one above
// them does.
std::string driverOf(SystemTree& tree, const std::string& device) {
  std::string at = device;
  for (int depth = 0; depth < kSerialBaseDepth; ++depth) {
    const std::optional<std::string> driver = tree.linkTarget(at + "/driver");
    if (!driver) return "";
    if (driver->find(kSerialBase) == std::string::npos) return baseName(*driver);
    at = parentOf(at);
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

}  // namespace

std::vector<SerialLineFacts> readSysfsSerialLines(SystemTree& tree) {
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

  std::vector<SerialLineFacts> lines;
  for (const std::string& name : tree.list(kTtyClass)) {
    const std::string dir = std::string(kTtyClass) + "/" + name;
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (!tree.exists(dir + "/device")) continue;
    SerialLineFacts line;
    line.node = "/dev/" + name;
    line.nodeMissing = !tree.exists(line.node);
    const std::optional<std::string> device = tree.resolve(dir + "/device");
    if (device) {
      line.driver = driverOf(tree, *device);
      line.usb = usbOf(tree, *device);
      if (line.usb) line.idPath = idPathOf(tree, dir, *device);
    }
    if (auto type = tree.readAttribute(dir + "/type")) {
      line.noUart = *type == kNoUart;
      if (!line.noUart) line.uart = uartText(*type);
    }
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

std::optional<size_t> SysfsLineLookup::lineNamedBy(std::string_view path,
                                                   std::span<const SerialLineFacts> lines) {
  const std::optional<std::string> resolved = tree_.resolve(path);
  for (size_t i = 0; i < lines.size(); ++i) {
    const SerialLineFacts& line = lines[i];
    if (path == line.node || (!line.stable.empty() && path == line.stable)) return i;
    if (resolved && resolved == tree_.resolve(line.node)) return i;
  }
  return std::nullopt;
}

bool SysfsLineLookup::exists(std::string_view path) {
  return tree_.exists(path);
}

std::string SysfsLineLookup::unsetWiring(int com) {
  return kDefaultDevices.at(static_cast<size_t>(com - 1));
}

std::string SysfsLineLookup::noLinesFound() {
  return "No serial lines found: nothing in /sys/class/tty has a device behind it (a USB adapter "
         "shows as ttyUSB or ttyACM once its driver is loaded: see dmesg, lsusb)";
}

std::string SysfsLineLookup::notAListedLine() {
  return "not a serial line that the kernel lists";
}

std::string listPorts(SystemTree& tree, const WiringValues& wiring) {
  SysfsLineLookup lookup(tree);
  return portListText(readSysfsSerialLines(tree), wiring, lookup);
}

}  // namespace tavo
