// The facts of each serial line as read from a machine description in
// memory: USB identity with its interface, udev's ID_PATH from the database
// or from the sysfs path, and how a wired path finds its line.
#include "port/system/sysfs_serial_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "port/system/serial_lines.h"
#include "support/memory_system_tree.h"

namespace tavo {
namespace {

constexpr const char* kController = "/sys/devices/pci0000:00/0000:00:14.0";

// A USB serial adapter below a root hub of the PCI controller `controller`:
// `port` is its port path ("1-1", "1-1.2" behind a hub), `interface` the
// interface the tty is on.
struct Adapter {
  std::string controller = kController;
  std::string port = "1-1";
  int interface = 0;
  std::string vendor = "0403";
  std::string product = "6001";
  std::string serial = "A1B2C3";
  std::string tty = "ttyUSB0";
  std::string dev = "188:0";
};

void addAdapter(MemorySystemTree& tree, const Adapter& a) {
  const std::string hub = a.controller + "/usb1";
  tree.addFile(hub + "/idVendor", "1d6b\n");
  std::string device = hub;
  // Each hub on the way is a USB device of its own, the next one below it.
  for (size_t dot = a.port.find('.'); dot != std::string::npos; dot = a.port.find('.', dot + 1)) {
    device += "/" + a.port.substr(0, dot);
    tree.addFile(device + "/idVendor", "05e3\n");
  }
  device += "/" + a.port;
  tree.addFile(device + "/idVendor", a.vendor + "\n");
  tree.addFile(device + "/idProduct", a.product + "\n");
  tree.addFile(device + "/manufacturer", "FTDI\n");
  tree.addFile(device + "/product", "Quad RS232-HS\n");
  if (!a.serial.empty()) tree.addFile(device + "/serial", a.serial + "\n");
  const std::string iface = device + "/" + a.port + ":1." + std::to_string(a.interface);
  char number[3];
  std::snprintf(number, sizeof number, "%02x", a.interface);
  tree.addFile(iface + "/bInterfaceNumber", std::string(number) + "\n");
  const std::string port = iface + "/" + a.tty;
  tree.addLink(port + "/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
  tree.addLink(port + "/tty/" + a.tty + "/device", "../..");
  tree.addFile(port + "/tty/" + a.tty + "/dev", a.dev + "\n");
  tree.addLink("/sys/class/tty/" + a.tty, "../.." + port.substr(4) + "/tty/" + a.tty);
  tree.addFile("/dev/" + a.tty, "");
}

TEST(SysfsSerialLines, AUsbLineIsItsIdentityInterfaceAndPath) {
  MemorySystemTree tree;
  Adapter a;
  a.port = "1-1.2";
  a.interface = 2;
  a.tty = "ttyUSB2";
  addAdapter(tree, a);
  tree.addLink("/dev/serial/by-id/usb-FTDI_Quad_RS232-HS_A1B2C3-if02-port0", "../../ttyUSB2");
  tree.addFile("/proc/9/comm", "picocom\n");
  tree.addLink("/proc/9/fd/3", "/dev/ttyUSB2");

  const std::vector<SerialLineFacts> lines = readSysfsSerialLines(tree);
  SerialLineFacts expected;
  expected.node = "/dev/ttyUSB2";
  expected.stable = "/dev/serial/by-id/usb-FTDI_Quad_RS232-HS_A1B2C3-if02-port0";
  expected.driver = "ftdi_sio";
  expected.usb = UsbIdentity{0x0403, 0x6001, "A1B2C3", 0x02, "FTDI", "Quad RS232-HS"};
  expected.idPath = "pci-0000:00:14.0-usb-0:1.2:1.2";
  expected.holders = {"picocom (pid 9)"};
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], expected);
}

// udev's database names the path where it has one; without it the path is
// computed as udev's path_id does for USB behind PCI, and not at all for
// another bus.
TEST(SysfsSerialLines, IdPathFromUdevsDatabaseElseFromThePciPath) {
  struct Case {
    const char* what;
    std::string controller;
    std::string port;
    int interface;
    std::optional<std::string> database;  // /run/udev/data/c188:0
    std::string idPath;
  };
  const Case cases[] = {
      {"behind PCI", kController, "1-1", 0, std::nullopt, "pci-0000:00:14.0-usb-0:1:1.0"},
      {"behind a hub, interface 3", kController, "3-4.1.2", 3, std::nullopt,
       "pci-0000:00:14.0-usb-0:4.1.2:1.3"},
      {"behind a PCI bridge", "/sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0", "1-2", 0,
       std::nullopt, "pci-0000:03:00.0-usb-0:2:1.0"},
      {"udev's own", kController, "1-1", 0,
       "S:serial/by-path/x\nE:ID_PATH=platform-xhci-usb-0:1:1.0\n", "platform-xhci-usb-0:1:1.0"},
      {"udev's without the key", kController, "1-1", 0, "E:ID_VENDOR=FTDI\n",
       "pci-0000:00:14.0-usb-0:1:1.0"},
      {"a platform controller", "/sys/devices/platform/soc/3f980000.usb", "1-1", 0, std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySystemTree tree;
    Adapter a;
    a.controller = c.controller;
    a.port = c.port;
    a.interface = c.interface;
    addAdapter(tree, a);
    if (c.database) tree.addFile("/run/udev/data/c188:0", *c.database);
    const std::vector<SerialLineFacts> lines = readSysfsSerialLines(tree);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].idPath, c.idPath);
    ASSERT_TRUE(lines[0].usb);
    EXPECT_EQ(lines[0].usb->interfaceNumber, static_cast<uint8_t>(c.interface));
  }
}

TEST(SysfsSerialLines, AWiredPathFindsItsLineByNodeStableNameOrLink) {
  MemorySystemTree tree;
  addAdapter(tree, Adapter{});
  Adapter second;
  second.port = "1-2";
  second.serial = "ZZ";
  second.tty = "ttyUSB1";
  second.dev = "188:1";
  addAdapter(tree, second);
  tree.addLink("/dev/serial/by-id/usb-FTDI-ZZ", "../../ttyUSB1");
  tree.addLink("/dev/emulator", "serial/by-id/usb-FTDI-ZZ");
  tree.addFile("/dev/null", "");
  const std::vector<SerialLineFacts> lines = readSysfsSerialLines(tree);
  ASSERT_EQ(lines.size(), 2u);
  SysfsLineLookup lookup(tree);
  struct Case {
    const char* path;
    std::optional<size_t> line;
    bool exists;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", 0, true},
      {"/dev/ttyUSB1", 1, true},
      {"/dev/serial/by-id/usb-FTDI-ZZ", 1, true},
      {"/dev/emulator", 1, true},
      {"/dev/null", std::nullopt, true},
      {"/dev/ttyUSB9", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lookup.lineNamedBy(c.path, lines), c.line);
    EXPECT_EQ(lookup.exists(c.path), c.exists);
  }
  EXPECT_EQ(lookup.unsetWiring(1), "/dev/ttyS0");
  EXPECT_EQ(lookup.unsetWiring(4), "/dev/ttyS3");
}

}  // namespace
}  // namespace tavo
