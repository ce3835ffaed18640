// The machine's serial lines as a list of facts, whatever system gathered
// them: on Linux from sysfs, /dev and /proc (sysfs_serial_lines.h), on
// Windows from SetupAPI. The port list (text and JSON, port_list.h) and the
// USB identity wiring (usb:VID:PID...) read only this, so every platform
// lists and matches lines the same way. Nothing here, nor in what fills it,
// opens a device: opening a serial port raises DTR and RTS, which resets
// many boards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// What a USB adapter says of itself. Strings are as the adapter reports
// them (outside text: any byte).
struct UsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serial;                      // empty when the adapter reports none
  std::optional<uint8_t> interfaceNumber;  // the USB interface the line is on
  std::string manufacturer;
  std::string product;
  friend bool operator==(const UsbIdentity&, const UsbIdentity&) = default;
};

struct SerialLineFacts {
  std::string node;    // what a wiring names: /dev/ttyUSB0, COM3
  std::string stable;  // a name that survives re-plugging (/dev/serial/by-id/...); may be empty
  std::string driver;  // empty when unknown
  std::string uart;    // the UART type of a serial-core port ("16550A UART"); may be empty
  std::string friendlyName;  // Windows' name for it ("USB Serial Port (COM3)"); may be empty
  std::optional<UsbIdentity> usb;
  std::string idPath;        // udev's ID_PATH, for a labgrid exporter's match:; may be empty
  bool noUart = false;       // a port the kernel keeps with no UART behind it
  bool nodeMissing = false;  // listed, but its device node is not there
  bool console = false;      // the system's console: a run never opens it
  std::vector<std::string> holders;  // programs that hold it open, "name (pid N)"
  bool holdersKnown = true;          // false where the system does not say (Windows)
  friend bool operator==(const SerialLineFacts&, const SerialLineFacts&) = default;
};

// Where a run finds the machine's lines when a wiring names one by what it
// is (usb:...): the platform's entry hands one in, read when the ports are
// wired. Empty where the platform lists no lines.
using SerialLineSource = std::function<std::vector<SerialLineFacts>()>;

// What the port list needs of the platform besides the facts: how a wired
// device path is matched to a listed line (Linux follows links, Windows
// compares COM names) and the platform's own words.
class LineLookup {
 public:
  virtual ~LineLookup() = default;
  // The listed line that a wired device path names, if any.
  virtual std::optional<size_t> lineNamedBy(std::string_view path,
                                            std::span<const SerialLineFacts> lines) = 0;
  // True when something is at the path though no listed line is it.
  virtual bool exists(std::string_view path) = 0;
  // COMn's wiring while TAVO_COMn is unset (com from 1 to 4).
  virtual std::string unsetWiring(int com) = 0;
  // What the list says when the machine has no serial line: where to look.
  virtual std::string noLinesFound() = 0;
  // What it says of a wired path that is there but is no listed line.
  virtual std::string notAListedLine() = 0;
};

}  // namespace tavo
