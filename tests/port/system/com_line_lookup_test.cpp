#include "port/system/com_line_lookup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "port/system/port_list.h"

namespace tavo {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

SerialLineFacts comLine(const std::string& node, const std::string& friendly) {
  SerialLineFacts line;
  line.node = node;
  line.friendlyName = friendly;
  line.driver = "usbser";
  line.holdersKnown = false;
  return line;
}

// A wiring names a listed COM port in any case and with or without the
// device namespace; one the system knows but does not list, or does not
// know at all, says so; Windows cannot tell who holds a port, so the list
// does not call it free.
TEST(ComLineLookup, MatchesComNamesAsWindowsDoesAndClaimsNoPortFree) {
  std::vector<SerialLineFacts> lines = {comLine("COM3", "USB Serial Device (COM3)"),
                                        comLine("COM12", "USB Serial Device (COM12)")};
  lines[1].usb = UsbIdentity{0x2341, 0x0043, "8573", 0, "", ""};
  ComLineLookup lookup([](std::string_view name) { return name == "COM7"; });
  EXPECT_EQ(lookup.lineNamedBy("com3", lines), 0U);
  EXPECT_EQ(lookup.lineNamedBy("\\\\.\\COM12", lines), 1U);
  EXPECT_EQ(lookup.lineNamedBy("COM1", lines), std::nullopt);
  EXPECT_EQ(lookup.lineNamedBy("COM31", lines), std::nullopt);

  const std::vector<std::string> shown =
      linesOf(portListText(lines, {"", "\\\\.\\com12", "COM7", "usb:2341:0043"}, lookup));
  const std::vector<std::string> expected = {
      "COM3, usbser, \"USB Serial Device (COM3)\"",
      "COM12, usbser, \"USB Serial Device (COM12)\", USB 2341:0043 serial \"8573\", COM2 COM4, "
      "identity usb:2341:0043:8573",
      "COM1: COM1 (TAVO_COM1 unset): no such device",
      // A backslash is doubled, as in every note, so that an escape reads one way.
      "COM2: \\\\\\\\.\\\\com12: COM12, usbser, \"USB Serial Device (COM12)\", USB 2341:0043 "
      "serial "
      "\"8573\"",
      "COM3: COM7: not a serial line that Windows lists",
      "COM4: usb:2341:0043: COM12, usbser, \"USB Serial Device (COM12)\", USB 2341:0043 serial "
      "\"8573\"",
  };
  EXPECT_EQ(shown, expected);
  EXPECT_NE(portListJson(lines, {}, lookup).find("\"holders\": null"), std::string::npos);

  const std::vector<SerialLineFacts> none;
  EXPECT_EQ(linesOf(portListText(none, {}, lookup)).front(),
            "No serial lines found: Windows lists no device of the Ports class (an adapter shows "
            "there once its driver is installed: see Device Manager)");
}

}  // namespace
}  // namespace tavo
