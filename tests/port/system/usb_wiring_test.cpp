// A usb: wiring against the machine's lines as facts: zero, one or two
// adapters that match, with and without SERIAL and INTERFACE, the refusal
// naming each candidate, and the identity wiring that --ports offers.
#include "port/system/usb_wiring.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port/system/serial_lines.h"
#include "port/wiring.h"

namespace tavo {
namespace {

SerialLineFacts usbLine(const std::string& tty, uint16_t vendor, uint16_t product,
                        const std::string& serial, std::optional<uint8_t> interface) {
  SerialLineFacts line;
  line.node = "/dev/" + tty;
  line.driver = "ftdi_sio";
  line.usb = UsbIdentity{vendor, product, serial, interface, "", "P"};
  return line;
}

// Two FT4232H (one serial number, four interfaces each would be more; two
// do), two CH340 that report no serial number, a PC port.
std::vector<SerialLineFacts> bench() {
  std::vector<SerialLineFacts> lines = {
      usbLine("ttyUSB0", 0x0403, 0x6011, "FT1", 0),
      usbLine("ttyUSB1", 0x0403, 0x6011, "FT1", 1),
      usbLine("ttyUSB2", 0x1a86, 0x7523, "", 0),
      usbLine("ttyUSB3", 0x1a86, 0x7523, "", 0),
      usbLine("ttyUSB4", 0x0403, 0x6001, "A:1", std::nullopt),
  };
  SerialLineFacts pc;
  pc.node = "/dev/ttyS0";
  pc.driver = "serial8250";
  pc.uart = "16550A UART";
  lines.push_back(pc);
  return lines;
}

UsbWanted wanted(const std::string& value) {
  Wiring wiring;
  std::string refusal;
  EXPECT_TRUE(parseWiring(value, wiring, refusal)) << refusal;
  return wiring.usb;
}

TEST(UsbWiring, ExactlyOneLineMustMatch) {
  const std::vector<SerialLineFacts> lines = bench();
  struct Case {
    const char* value;
    std::optional<size_t> line;  // nothing: refused
  };
  const Case cases[] = {
      {"usb:0403:6001", 4},                    // one adapter of the kind
      {"usb:0403:6001:A%3A1", 4},              // its serial number, with a ':' in it
      {"usb:0403:6011:FT1:01", 1},             // serial and interface
      {"usb:0403:6011::00", 0},                // interface alone
      {"usb:0403:6011", std::nullopt},         // two interfaces of one adapter
      {"usb:0403:6011:FT1", std::nullopt},     // the same
      {"usb:1a86:7523::00", std::nullopt},     // two adapters alike
      {"usb:0403:6001:a%3a1", std::nullopt},   // serial numbers are matched as reported
      {"usb:0403:6011:FT1:02", std::nullopt},  // no such interface
      {"usb:2341:0043", std::nullopt},         // no such adapter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string refusal;
    EXPECT_EQ(resolveUsbLine(c.value, wanted(c.value), lines, refusal), c.line) << refusal;
    if (c.line) {
      EXPECT_EQ(refusal, "");
    } else {
      // Built piece by piece: GCC 12 sees a false overlap in "\"" + std::string.
      std::string quoted(1, '"');
      quoted.append(c.value).append("\": ");
      EXPECT_EQ(refusal.rfind(quoted, 0), 0u) << refusal;
    }
  }
}

// The refusal names each candidate as the port list shows it: the matching
// lines, or with none every USB line present.
TEST(UsbWiring, TheRefusalNamesEachCandidate) {
  const std::vector<SerialLineFacts> lines = bench();
  std::string refusal;
  EXPECT_FALSE(resolveUsbLine("usb:1a86:7523", wanted("usb:1a86:7523"), lines, refusal));
  EXPECT_EQ(refusal,
            "\"usb:1a86:7523\": 2 USB serial lines match (add SERIAL or INTERFACE to pick one): "
            "/dev/ttyUSB2, ftdi_sio, USB 1a86:7523 \"P\", no identity of its own (another line "
            "looks the same); /dev/ttyUSB3, ftdi_sio, USB 1a86:7523 \"P\", no identity of its own "
            "(another line looks the same)");

  EXPECT_FALSE(resolveUsbLine("usb:0403:6011:FT2", wanted("usb:0403:6011:FT2"), lines, refusal));
  EXPECT_EQ(refusal,
            "\"usb:0403:6011:FT2\": no USB serial line of this machine matches; present: "
            "/dev/ttyUSB0, ftdi_sio, USB 0403:6011 \"P\" serial \"FT1\", identity "
            "usb:0403:6011:FT1:00; /dev/ttyUSB1, ftdi_sio, USB 0403:6011 \"P\" serial \"FT1\", "
            "identity usb:0403:6011:FT1:01; /dev/ttyUSB2, ftdi_sio, USB 1a86:7523 \"P\", no "
            "identity of its own (another line looks the same); /dev/ttyUSB3, ftdi_sio, USB "
            "1a86:7523 \"P\", no identity of its own (another line looks the same); /dev/ttyUSB4, "
            "ftdi_sio, USB 0403:6001 \"P\" serial \"A:1\", identity usb:0403:6001:A%3a1");

  const std::vector<SerialLineFacts> none = {lines.back()};
  EXPECT_FALSE(resolveUsbLine("usb:0403:6001", wanted("usb:0403:6001"), none, refusal));
  EXPECT_EQ(refusal,
            "\"usb:0403:6001\": no USB serial line of this machine matches (none is present)");
}

// The shortest wiring that picks the line out, with the serial number where
// the adapter has one; it resolves back to the same line.
TEST(UsbWiring, TheIdentityToPastePicksOutItsLine) {
  const std::vector<SerialLineFacts> lines = bench();
  const std::optional<std::string> expected[] = {
      "usb:0403:6011:FT1:00", "usb:0403:6011:FT1:01", std::nullopt,
      std::nullopt,           "usb:0403:6001:A%3a1",  std::nullopt,
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].node);
    const std::optional<std::string> identity = identityWiring(lines, i);
    EXPECT_EQ(identity, expected[i]);
    if (!identity) continue;
    std::string refusal;
    EXPECT_EQ(resolveUsbLine(*identity, wanted(*identity), lines, refusal), i) << refusal;
  }
  // Alone, a CH340 is its ids; one that reports no interface cannot be told
  // from its twin.
  std::vector<SerialLineFacts> one = {lines[2]};
  EXPECT_EQ(identityWiring(one, 0), "usb:1a86:7523");
  std::vector<SerialLineFacts> twins = {usbLine("ttyACM0", 0x2341, 0x0043, "", std::nullopt),
                                        usbLine("ttyACM1", 0x2341, 0x0043, "", std::nullopt)};
  EXPECT_EQ(identityWiring(twins, 1), std::nullopt);
  std::vector<SerialLineFacts> dual = {usbLine("ttyUSB0", 0x1a86, 0x55d2, "", 0),
                                       usbLine("ttyUSB1", 0x1a86, 0x55d2, "", 2)};
  EXPECT_EQ(identityWiring(dual, 1), "usb:1a86:55d2::02");
}

}  // namespace
}  // namespace tavo
