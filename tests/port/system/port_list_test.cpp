// The serial-line listing over a machine description in memory and over
// facts alone: what each line says, how a wiring finds its line, what an
// empty machine says, and the same facts as JSON.
#include "port/system/port_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "port/system/serial_lines.h"
#include "port/system/sysfs_serial_lines.h"
#include "support/memory_system_tree.h"

namespace tavo {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives the controller device above a port: .../ttyS1:0/ttyS1:0.0 becomes .../ttyS1:0. A path
// without a slash comes back whole, because rfind then returns npos.
std::string parentDir(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// A PnP 8250 port behind the serial core's port and controller devices.
void pnpPort(MemorySystemTree& tree, const std::string& tty, const std::string& type) {
  const std::string device = "/sys/devices/pnp0/00:0" + tty.substr(4);
  const std::string port = device + "/" + tty + ":0/" + tty + ":0.0";
  tree.addFile(port + "/tty/" + tty + "/type", type + "\n");
  // The device number is how the console is recognised: major 4, minor 64 plus the port's digit,
  // so ttyS0 is 4:64 and ttyS1 is 4:65. Only the one character after "ttyS" is read.
  tree.addFile(port + "/tty/" + tty + "/dev", "4:" + std::to_string(64 + (tty[4] - '0')) + "\n");
  tree.addLink(port + "/tty/" + tty + "/device", "../..");
  tree.addLink(port + "/driver", "../../../../../bus/serial-base/drivers/port");
  tree.addLink(parentDir(port) + "/driver", "../../../../bus/serial-base/drivers/ctrl");
  tree.addLink(device + "/driver", "../../../bus/pnp/drivers/serial");
  tree.addLink("/sys/class/tty/" + tty, "../.." + port.substr(4) + "/tty/" + tty);
  tree.addFile("/dev/" + tty, "");
}

void ftdi(MemorySystemTree& tree) {
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  tree.addFile(usb + "/idVendor", "0403\n");
  tree.addFile(usb + "/idProduct", "6001\n");
  tree.addFile(usb + "/product", "FT232R USB UART\n");
  const std::string port = usb + "/1-1:1.0/ttyUSB0";
  // Relative link targets count from the directory that holds the link. The port directory is
  // eight names deep, so seven steps up reach /sys; a change to the path above needs the same
  // change here.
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
  // Known types get a chip name, and an unknown one such as 99 falls back to its number. Type 0
  // means the kernel keeps a port with no chip behind it.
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
    // Every COM port is wired to the simulator, so none names ttyS1 and the port's line ends at
    // "free" with no COM list.
    const std::vector<std::string> lines =
        linesOf(listPorts(tree, {"sim:", "sim:", "sim:", "sim:"}));
    ASSERT_FALSE(lines.empty());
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
  // A descriptor open on something else must not count; the process is a holder through descriptor
  // 5 alone.
  tree.addLink("/proc/31/fd/0", "/dev/null");
  tree.addLink("/proc/31/fd/5", "/dev/ttyUSB0");
  tree.addLink("/proc/self/fd/1", "/dev/ttyUSB0");  // not a process number
  const std::string text = listPorts(
      tree, {"/dev/ttyUSB0", "/dev/emulator,dsr=dtr",
             "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0", "tcp://[::1]:4000"});
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  // The stable name comes first, with the node behind the arrow. The identity has no serial part,
  // since ftdi() writes no serial file.
  EXPECT_EQ(lines[0],
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0 -> /dev/ttyUSB0, ftdi_sio, "
            "USB 0403:6001 \"FT232R USB UART\", held by screen (pid 31), COM1 COM2 COM3, identity "
            "usb:0403:6001");
  // A COM line repeats the node, driver and USB text, but leaves out the stable name, the holder,
  // the COM list and the identity.
  const std::string line = "/dev/ttyUSB0, ftdi_sio, USB 0403:6001 \"FT232R USB UART\"";
  EXPECT_EQ(lines[1], "COM1: /dev/ttyUSB0: " + line);
  EXPECT_EQ(lines[2], "COM2: /dev/emulator,dsr=dtr: " + line + ", DSR taken from DTR");
  EXPECT_EQ(lines[3], "COM3: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_X-if00-port0: " + line);
  EXPECT_EQ(lines[4], "COM4: tcp://[::1]:4000: a network serial line (raw TCP) at [::1]:4000");
}

TEST(PortList, TerminalsWithoutHardwareAreNoSerialLines) {
  MemorySystemTree tree;
  tree.addDirectory("/sys/devices/virtual/tty/tty1");
  tree.addLink("/sys/class/tty/tty1", "../../devices/virtual/tty/tty1");
  // The link's target is not in the tree, so the listing also has to cope with a tty entry that
  // leads nowhere.
  tree.addLink("/sys/class/tty/ptmx", "../../devices/virtual/tty/ptmx");
  const std::vector<std::string> lines = linesOf(listPorts(tree, {}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("No serial lines found")) << lines[0];
  EXPECT_EQ(lines[1], "COM1: /dev/ttyS0 (TAVO_COM1 unset): no such device");
}

// True when no byte of the text can act on a terminal: printable ASCII, line
// ends, and valid UTF-8 of printable characters (U+00A0 and up) only.
bool terminalSafe(const std::string& text, std::string& why) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Tab, carriage return, escape and delete miss this branch, get length 0 below and are
    // reported.
    if (byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      ++i;
      continue;
    }
    // The first byte tells the length of the sequence. Stray continuation bytes (0x80 to 0xBF),
    // the overlong leads 0xC0 and 0xC1 and everything above 0xF4 get 0, which means refused.
    size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                    : byte >= 0xE0 && byte <= 0xEF ? 3
                    : byte >= 0xC2 && byte <= 0xDF ? 2
                                                   : 0;
    // Keeps the payload bits of the first byte: three for a sequence of four, four for three, five
    // for two.
    uint32_t code = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0Fu : byte & 0x1Fu;
    for (size_t k = 1; k < length; ++k) {
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      // Setting length to 0 both marks the sequence as bad and ends the loop. A sequence cut off
      // by the end of the text gets here too, because the missing byte is taken as 0.
      if ((next & 0xC0) != 0x80) length = 0;
      code = (code << 6) | (next & 0x3Fu);
    }
    // A well-formed sequence can still be refused. C2 9B decodes to 0x9B, a C1 control below 0xA0;
    // E0 9F BF decodes to 0x7FF, which fits in two bytes and is overlong. Surrogates and codes
    // above 0x10FFFF fail as well.
    if (length == 0 || code < 0xA0 || (length == 3 && code < 0x800) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      why = "byte " + std::to_string(byte) + " at " + std::to_string(i);
      return false;
    }
    i += length;
  }
  return true;
}

// A device plugged in, or a program's name, holds whatever bytes its maker
// chose: every string taken from sysfs, /dev or /proc (and the wiring) is
// shown escaped as a note is, and a line break in it forges no line.
TEST(PortList, OutsideTextCannotActOnTheTerminal) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string shown;
    std::string pasted;  // in the identity wiring, which needs no escape
  };
  // The listing and the identity escape the same bytes differently: ESC is \e in the one and %1b
  // in the other, where ':' and the space are also percent-coded. The 8-bit CSI literal is split
  // because a hex escape would take the 2 that follows as another digit.
  const Case cases[] = {
      {"clear screen", "\x1b[2J", "\\e[2J", "%1b%5b2J"},
      {"window title", "\x1b]0;owned\x07", "\\e]0;owned\\a", "%1b%5d0%3bowned%07"},
      {"backspace", "ab\bc", "ab\\bc", "ab%08c"},
      {"delete", "x\x7f", "x\\x7f", "x%7f"},
      {"8-bit CSI",
       "\x9b"
       "2J",
       "\\x9b2J", "%9b2J"},
      {"C1 CSI in UTF-8", "\xc2\x9b", "\\xc2\\x9b", "%c2%9b"},
      {"invalid UTF-8", "\xff\xfe\xc3", "\\xff\\xfe\\xc3", "%ff%fe%c3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "%c0%af"},
      {"a forged line", "\nCOM1: sim:", "\\nCOM1: sim:", "%0aCOM1%3a%20sim%3a"},
      {"a backslash", "a\\b", "a\\\\b", "a%5cb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySystemTree tree;
    ftdi(tree);
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    // Each source puts its own letter before the bytes (M, P, S, C, and R for the report path), so
    // a value that lands in the wrong place shows up in the comparison.
    tree.addFile(usb + "/manufacturer", "M" + c.bytes);
    // This takes the place of the product text that ftdi() wrote.
    tree.addFile(usb + "/product", "P" + c.bytes);
    tree.addFile(usb + "/serial", "S" + c.bytes);
    tree.addLink("/dev/serial/by-id/usb-" + c.bytes + "-if00", "../../ttyUSB0");
    tree.addFile("/proc/31/comm", "C" + c.bytes);
    tree.addLink("/proc/31/fd/5", "/dev/ttyUSB0");
    const std::string text = listPorts(tree, {"/dev/ttyUSB0", "sim:R" + c.bytes, "", ""});
    std::string why;
    EXPECT_TRUE(terminalSafe(text, why)) << why << "\n" << text;
    const std::vector<std::string> lines = linesOf(text);
    // One serial line and four COM ports make five. The case with a line break in its bytes would
    // raise the count if the break got through unescaped.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "/dev/serial/by-id/usb-" + c.shown + "-if00 -> /dev/ttyUSB0, ftdi_sio, " +
                            "USB 0403:6001 \"M" + c.shown + "\" \"P" + c.shown + "\" serial \"S" +
                            c.shown + "\", held by C" + c.shown +
                            " (pid 31), COM1, identity usb:0403:6001:S" + c.pasted);
    // The path shows twice, once in the wiring and once as the report's name, and both must be
    // escaped.
    EXPECT_EQ(lines[2],
              "COM2: sim:R" + c.shown + ": the built-in emulator simulator, report R" + c.shown);
  }
}

// UTF-8 text in a product string is text: it stays as it is.
TEST(PortList, PrintableUtf8StaysAsItIs) {
  MemorySystemTree tree;
  ftdi(tree);
  // The text holds U+00FC and U+20AC, both at or above U+00A0, so no byte of it is escaped.
  tree.addFile("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/manufacturer",
               "Gr\xc3\xbcn \xe2\x82\xac");
  const std::vector<std::string> lines = linesOf(listPorts(tree, {"sim:", "sim:", "sim:", "sim:"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "/dev/ttyUSB0, ftdi_sio, USB 0403:6001 \"Gr\xc3\xbcn \xe2\x82\xac\" \"FT232R USB "
            "UART\", free, identity usb:0403:6001");
}

// The kernel's console, known by its device number from either of the
// places that name it, stands where "free" would: a run never opens it.
TEST(PortList, TheSystemConsoleIsMarked) {
  struct Case {
    const char* how;
    bool console;
    bool held;
  };
  // The second case also has a holder, to show that the console mark and the holder stand side by
  // side. The third has a console, but on another device, so the port stays free.
  const Case cases[] = {
      {"/proc/consoles", true, false},
      {"console/active", true, true},
      {"another device", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    MemorySystemTree tree;
    pnpPort(tree, "ttyS0", "4");
    const std::string how = c.how;
    if (how == "/proc/consoles") {
      tree.addFile("/proc/consoles",
                   "tty0                 -WU (E  p  )    4:1\n"
                   "ttyS0                -W- (EC p a)    4:64\n");
    } else if (how == "console/active") {
      // This file gives names without numbers, so each name's number has to come from its dev
      // file. The one for ttyS0 was written by pnpPort().
      tree.addFile("/sys/class/tty/console/active", "tty0 ttyS0\n");
      tree.addFile("/sys/class/tty/tty0/dev", "4:0\n");
    } else {
      tree.addFile("/proc/consoles", "ttyUSB3 -W- (EC p a) 188:3\n");
    }
    if (c.held) {
      tree.addFile("/proc/612/comm", "agetty\n");
      tree.addLink("/proc/612/fd/0", "/dev/ttyS0");
    }
    // An empty wiring leaves COM1 on its default /dev/ttyS0, which is why the port's line ends in
    // COM1.
    const std::vector<std::string> lines = linesOf(listPorts(tree, {"", "sim:", "sim:", "sim:"}));
    ASSERT_EQ(lines.size(), 5u);
    const std::string mark = ", the system console (never opened)";
    // A holder is shown whether or not the port is the console; "free" appears only when there is
    // neither a holder nor the mark.
    const std::string held = c.held ? ", held by agetty (pid 612)" : c.console ? "" : ", free";
    EXPECT_EQ(lines[0],
              "/dev/ttyS0, serial, 16550A UART" + (c.console ? mark : "") + held + ", COM1");
    // The COM line repeats the console mark but not the holder or "free".
    EXPECT_EQ(lines[1], "COM1: /dev/ttyS0 (TAVO_COM1 unset): /dev/ttyS0, serial, 16550A UART" +
                            (c.console ? mark : ""));
  }
}

// A platform that names its lines by their node alone, as Windows does with
// COM names: the renderer takes any platform's facts and lookup.
class NodeLookup : public LineLookup {
 public:
  // Compares the whole path with the node exactly, and the first match wins; stable names and
  // links are not considered.
  std::optional<size_t> lineNamedBy(std::string_view path,
                                    std::span<const SerialLineFacts> lines) override {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].node == path) return i;
    }
    return std::nullopt;
  }
  // With false here, a wiring that matches no line reads "no such device" and the text of
  // notAListedLine() does not come up.
  bool exists(std::string_view) override { return false; }
  // The name stands in for an empty wiring and is looked up like any other path, so a line whose
  // node is "COM1" belongs to an unset COM1.
  std::string unsetWiring(int com) override { return "COM" + std::to_string(com); }
  std::string noLinesFound() override { return "none"; }
  std::string notAListedLine() override { return "not listed"; }
};

// Vendor 0403 and interface 0 are fixed, so adapters from here differ by product and serial number
// only. An empty serial stands for a device that has none.
SerialLineFacts adapter(const std::string& node, uint16_t product, const std::string& serial) {
  SerialLineFacts line;
  line.node = node;
  line.driver = "ftdi_sio";
  line.usb = UsbIdentity{0x0403, product, serial, 0, "FTDI", "FT232R"};
  return line;
}

// A COM port wired usb:... shows the line it resolves to, and the line
// shows that COM port; one that matches no single line shows the refusal.
TEST(PortList, AUsbWiringShowsTheLineItResolvesTo) {
  // Both adapters have the same vendor and product, so only the serial number can tell them apart.
  std::vector<SerialLineFacts> lines = {adapter("/dev/ttyUSB0", 0x6001, "A1"),
                                        adapter("/dev/ttyUSB1", 0x6001, "B2")};
  // Only the first line gets a stable name and an ID_PATH, so the expected text covers a line with
  // them and one without.
  lines[0].stable = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
  lines[0].idPath = "pci-0000:00:14.0-usb-0:1:1.0";
  NodeLookup lookup;
  // The four wirings cover one match by serial number, two matches, a PID that is not hex, and an
  // unset port.
  const std::vector<std::string> shown = linesOf(portListText(
      lines, {"usb:0403:6001:B2,dsr=dtr", "usb:0403:6001", "usb:0403:60zz", ""}, lookup));
  // Only COM1 marks a line, since a refused wiring resolves to none. The refusal lists each
  // candidate with its identity, ready to paste, but without "free".
  const std::vector<std::string> expected = {
      "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 -> /dev/ttyUSB0, ftdi_sio, USB 0403:6001 "
      "\"FTDI\" \"FT232R\" serial \"A1\", free, identity usb:0403:6001:A1, ID_PATH "
      "pci-0000:00:14.0-usb-0:1:1.0",
      "/dev/ttyUSB1, ftdi_sio, USB 0403:6001 \"FTDI\" \"FT232R\" serial \"B2\", free, COM1, "
      "identity usb:0403:6001:B2",
      "COM1: usb:0403:6001:B2,dsr=dtr: /dev/ttyUSB1, ftdi_sio, USB 0403:6001 \"FTDI\" \"FT232R\" "
      "serial \"B2\", DSR taken from DTR",
      "COM2: usb:0403:6001: refused: \"usb:0403:6001\": 2 USB serial lines match (add SERIAL or "
      "INTERFACE to pick one): /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 -> /dev/ttyUSB0, "
      "ftdi_sio, USB 0403:6001 \"FTDI\" \"FT232R\" serial \"A1\", identity usb:0403:6001:A1, "
      "ID_PATH pci-0000:00:14.0-usb-0:1:1.0; /dev/ttyUSB1, ftdi_sio, USB 0403:6001 \"FTDI\" "
      "\"FT232R\" serial \"B2\", identity usb:0403:6001:B2",
      "COM3: usb:0403:60zz: refused: \"usb:0403:60zz\": PID \"60zz\" is not 4 hex digits "
      "(usb:VID:PID[:SERIAL][:INTERFACE]: VID and PID 4 hex digits each, INTERFACE the interface "
      "number in hex, %3A for a ':' in SERIAL and %25 for a '%')",
      "COM4: COM4 (TAVO_COM4 unset): no such device",
  };
  EXPECT_EQ(shown, expected);
}

// The JSON holds each line's facts, the identity to paste and the COM ports
// that name it; it is ASCII, outside text in \u escapes, and a byte that is
// no UTF-8 becomes U+FFFD.
TEST(PortList, TheJsonHoldsTheFactsOfEveryLine) {
  std::vector<SerialLineFacts> lines = {adapter("/dev/ttyUSB0", 0x6001, "A1"),
                                        adapter("/dev/ttyUSB1", 0x6015, "")};
  lines[0].stable = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
  lines[0].idPath = "pci-0000:00:14.0-usb-0:1:1.0";
  lines[0].holders = {"minicom (pid 7)"};
  // Mixes a valid letter, two ASCII controls, a C1 control in valid UTF-8 and the lone byte 0xFF,
  // of which only the last is not UTF-8.
  lines[1].usb->product = "Gr\xc3\xbcn\x1b[2J\x7f\xc2\x9b\xff";
  lines[1].usb->interfaceNumber.reset();
  lines[1].nodeMissing = true;
  SerialLineFacts pc;
  // The node equals the name NodeLookup gives an unset COM1, so the empty first wiring below
  // resolves to this line.
  pc.node = "COM1";
  pc.driver = "serial";
  pc.friendlyName = "Communications Port (COM1)";
  pc.uart = "16550A UART";
  pc.console = true;
  lines.push_back(pc);
  SerialLineFacts none;
  none.node = "/dev/ttyS3";
  none.noUart = true;
  lines.push_back(none);
  NodeLookup lookup;
  const std::string text =
      portListJson(lines, {"", "/dev/ttyUSB0", "usb:0403:6001", "sim:"}, lookup);
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or more is negative and fails the lower bound; where it
    // is unsigned it fails the upper one.
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c) << "\n" << text;
  }
  const nlohmann::json json = nlohmann::json::parse(text);
  ASSERT_TRUE(json.is_array());
  // Has to hold before json[3] is read. A port without a UART counts here, although the text
  // listing gives it no line of its own.
  ASSERT_EQ(json.size(), lines.size());
  const nlohmann::json null;
  // The raw string needs its own delimiter, because the holder's text contains a bracket followed
  // by a quote, which would end a plain one.
  const char* const first = R"json({
    "node": "/dev/ttyUSB0", "stable": "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0",
    "driver": "ftdi_sio", "uart": null, "friendlyName": null,
    "noUart": false, "nodeMissing": false, "console": false, "holders": ["minicom (pid 7)"],
    "usb": {"vendorId": "0403", "productId": "6001", "serial": "A1", "interface": "00",
            "manufacturer": "FTDI", "product": "FT232R"},
    "identity": "usb:0403:6001:A1", "idPath": "pci-0000:00:14.0-usb-0:1:1.0",
    "comPorts": ["COM2", "COM3"]
})json";
  // Parsed values are compared, so the order of the keys and the spacing do not matter.
  EXPECT_EQ(json[0], nlohmann::json::parse(first));
  // The controls come back unchanged after parsing, and only 0xFF has turned into U+FFFD, the
  // bytes EF BF BD.
  EXPECT_EQ(json[1]["usb"]["product"], "Gr\xc3\xbcn\x1b[2J\x7f\xc2\x9b\xef\xbf\xbd");
  EXPECT_EQ(json[1]["usb"]["serial"], null);
  EXPECT_EQ(json[1]["usb"]["interface"], null);
  // Without a serial number and an interface number, the identity shrinks to vendor and product.
  EXPECT_EQ(json[1]["identity"], "usb:0403:6015");
  EXPECT_EQ(json[1]["nodeMissing"], true);
  EXPECT_EQ(json[1]["comPorts"], nlohmann::json::array());
  EXPECT_EQ(json[2]["friendlyName"], "Communications Port (COM1)");
  EXPECT_EQ(json[2]["uart"], "16550A UART");
  EXPECT_EQ(json[2]["console"], true);
  EXPECT_EQ(json[2]["usb"], null);
  EXPECT_EQ(json[2]["identity"], null);
  EXPECT_EQ(json[2]["comPorts"], nlohmann::json::array({"COM1"}));
  EXPECT_EQ(json[3]["noUart"], true);
  EXPECT_EQ(json[3]["driver"], null);
}

}  // namespace
}  // namespace tavo
