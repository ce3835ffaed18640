// The serial-line listing over a machine description in memory: what each
// line says, how a wiring finds its line, and what an empty machine says.
#include "port/port_list.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/memory_system_tree.h"

namespace tavo {
namespace {

// getline drops the line ends and adds no empty last element, so the sizes the tests check are the
// number of lines printed. An empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string parentDir(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// A PnP 8250 port behind the serial core's port and controller devices.
void pnpPort(MemorySystemTree& tree, const std::string& tty, const std::string& type) {
  // substr(4) cuts off "ttyS", so ttyS1 sits on PnP device 00:01. The zero before it is fixed, so
  // the helper is meant for single-digit ports.
  const std::string device = "/sys/devices/pnp0/00:0" + tty.substr(4);
  const std::string port = device + "/" + tty + ":0/" + tty + ":0.0";
  tree.addFile(port + "/tty/" + tty + "/type", type + "\n");
  tree.addLink(port + "/tty/" + tty + "/device", "../..");
  // This driver and the next belong to the serial core's own devices. The listing has to climb
  // past both to the PnP device, whose driver "serial" is the one the expected lines name.
  tree.addLink(port + "/driver", "../../../../../bus/serial-base/drivers/port");
  tree.addLink(parentDir(port) + "/driver", "../../../../bus/serial-base/drivers/ctrl");
  tree.addLink(device + "/driver", "../../../bus/pnp/drivers/serial");
  // substr(4) drops "/sys", since two steps up from /sys/class/tty already lead there.
  tree.addLink("/sys/class/tty/" + tty, "../.." + port.substr(4) + "/tty/" + tty);
  tree.addFile("/dev/" + tty, "");
}

void ftdi(MemorySystemTree& tree) {
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  tree.addFile(usb + "/idVendor", "0403\n");
  tree.addFile(usb + "/idProduct", "6001\n");
  tree.addFile(usb + "/product", "FT232R USB UART\n");
  const std::string port = usb + "/1-1:1.0/ttyUSB0";
  tree.addLink(port + "/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
  tree.addLink(port + "/tty/ttyUSB0/device", "../..");
  tree.addLink("/sys/class/tty/ttyUSB0", "../.." + port.substr(4) + "/tty/ttyUSB0");
  tree.addFile("/dev/ttyUSB0", "");
}

TEST(PortList, TheUartTypeTheKernelFoundPastTheSerialCoresDevices) {
  struct Case {
    const char* type;
    const char* line;
  };
  const Case cases[] = {
      {"4", "/dev/ttyS1, serial, 16550A UART, free"},
      {"1", "/dev/ttyS1, serial, 8250 UART, free"},
      {"99", "/dev/ttyS1, serial, UART type 99, free"},
      {"0", "No UART behind /dev/ttyS1 (8250 ports the kernel keeps)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    MemorySystemTree tree;
    pnpPort(tree, "ttyS1", c.type);
    const std::vector<std::string> lines =
        linesOf(listPorts(tree, {"sim:", "sim:", "sim:", "sim:"}));
    ASSERT_FALSE(lines.empty());
    // A port of type 0 gets no line of its own; the summary of ports without a UART comes second,
    // after the listing's first line.
    const std::string& shown = std::string(c.type) == "0" ? lines[1] : lines[0];
    EXPECT_EQ(shown, c.line);
  }
}

TEST(PortList, AWiringFindsItsLineByNodeByLinkOrByStableName) {
  MemorySystemTree tree;
  ftdi(tree);
  tree.addLink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0", "../../ttyUSB0");
  tree.addLink("/dev/emulator", "ttyUSB0");  // a udev rule's own name
  tree.addFile("/proc/31/comm", "screen\n");
  tree.addLink("/proc/31/fd/0", "/dev/null");
  tree.addLink("/proc/31/fd/5", "/dev/ttyUSB0");
  tree.addLink("/proc/self/fd/1", "/dev/ttyUSB0");  // not a process number
  const std::string text = listPorts(
      tree, {"/dev/ttyUSB0", "/dev/emulator,dsr=dtr",
             "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0", "tcp://[::1]:4000"});
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  // Three wirings lead to this one node, so it carries COM1, COM2 and COM3; COM4 is a network line
  // and marks nothing.
  EXPECT_EQ(lines[0],
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0 -> /dev/ttyUSB0, ftdi_sio, "
            "USB 0403:6001 \"FT232R USB UART\", held by screen (pid 31), COM1 COM2 COM3");
  const std::string line = "/dev/ttyUSB0, ftdi_sio, USB 0403:6001 \"FT232R USB UART\"";
  EXPECT_EQ(lines[1], "COM1: /dev/ttyUSB0: " + line);
  // The option after the comma is no part of the path looked up, yet the wiring is shown whole and
  // the option adds the note at the end.
  EXPECT_EQ(lines[2], "COM2: /dev/emulator,dsr=dtr: " + line + ", DSR taken from DTR");
  EXPECT_EQ(lines[3], "COM3: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0: " + line);
  EXPECT_EQ(lines[4], "COM4: tcp://[::1]:4000: a network serial line (raw TCP) at [::1]:4000");
}

TEST(PortList, TerminalsWithoutHardwareAreNoSerialLines) {
  MemorySystemTree tree;
  tree.addDirectory("/sys/devices/virtual/tty/tty1");
  tree.addLink("/sys/class/tty/tty1", "../../devices/virtual/tty/tty1");
  tree.addLink("/sys/class/tty/ptmx", "../../devices/virtual/tty/ptmx");
  // With no wirings given, all four COM ports count as unset: one line for the empty machine plus
  // four makes five.
  const std::vector<std::string> lines = linesOf(listPorts(tree, {}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("No serial lines found")) << lines[0];
  EXPECT_EQ(lines[1], "COM1: /dev/ttyS0 (TAVO_COM1 unset): no such device");
}

}  // namespace
}  // namespace tavo
