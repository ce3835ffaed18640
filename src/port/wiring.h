// What stands behind a COM port, as the user wires it in TAVO_COMn.
//
//   PATH[,SUFFIX]...          a serial device: /dev/ttyUSB0, /dev/serial/by-id/...
//   usb:VID:PID[:SERIAL][:INTERFACE][,SUFFIX]...  the one USB serial line of
//                             that identity, found among the machine's lines
//                             when the ports are wired (port/system/usb_wiring.h)
//   sim:[REPORT][,SUFFIX]...  the built-in emulator simulator, REPORT its JSON report
//   rfc2217://HOST:PORT[,SUFFIX]...  a serial line on another machine, through an
//                             RFC 2217 server (telnet with the COM port option)
//   tcp://HOST:PORT[,SUFFIX]...      a raw TCP port that passes bytes to a serial line
// HOST is a name, an IPv4 address or a bracketed IPv6 address ([::1]).
//
// Suffixes say what the line lacks or how it is wired, the same for every kind:
//   dsr=dtr   the line has no DSR wire (a three-wire cable, a pseudo-terminal,
//             a relay): DSR is taken to follow DTR, as a DTR-DSR jumper makes it
//
// A comma starts a suffix; a comma that belongs to the path is written twice
// (",,"), so "/tmp/a,,b,dsr=dtr" is the path "/tmp/a,b" without DSR. Every
// suffix must be known: a misspelt one is refused rather than ignored, since
// a line taken for wired would report an emulator that is not there.
//
// Each kind of line is one row of one table (lineKinds()): its prefix, how
// the usage text and the port list describe it, and how its device is made.
// The parser, the PC's ports, the port list and the usage text all read it,
// so a new kind is a new row.
//
// usb: VID and PID are 4 hex digits each, INTERFACE the USB interface
// number in hex as sysfs's bInterfaceNumber gives it (00, 01), hex in any
// case. SERIAL is matched as the adapter reports it, byte for byte; in it a
// byte may be written %XX (two hex digits), which is how a ':' (%3A) and a
// '%' (%25) are written; a ',' is doubled as everywhere, or written %2C. An
// empty SERIAL before an INTERFACE (usb:1a86:7523::01) means any serial.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "port/serial_device.h"
#include "port/system/serial_lines.h"

namespace tavo {

enum class WiringKind : uint8_t {
  Device,     // a serial device of the host at `path` (POSIX device, Windows COM port)
  Simulator,  // the emulator simulator; `path` is its report, empty for none
  Rfc2217,    // an RFC 2217 server at `host`, `port`; `path` is HOST:PORT as written
  RawTcp,     // a raw TCP port at `host`, `port`; `path` is HOST:PORT as written
  Usb,        // the USB serial line that `usb` names; `path` is what follows "usb:"
};

// What a usb: wiring asks for; a part not given matches any line.
struct UsbWanted {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::optional<std::string> serial;
  std::optional<uint8_t> interfaceNumber;
  friend bool operator==(const UsbWanted&, const UsbWanted&) = default;
};

struct WiringOptions {
  bool dsrFollowsDtr = false;  // dsr=dtr
  friend bool operator==(const WiringOptions&, const WiringOptions&) = default;
};

struct Wiring {
  WiringKind kind = WiringKind::Device;
  std::string path;
  std::string host;  // network kinds: the name or address, without brackets
  std::string port;  // network kinds: the port number, 1 to 65,535
  WiringOptions options;
  UsbWanted usb;  // the usb: kind
  friend bool operator==(const Wiring&, const Wiring&) = default;
};

// TAVO_COM1 .. TAVO_COM4 as the environment holds them; empty when unset.
using WiringValues = std::array<std::string, 4>;

// What a line's device is given when it is made.
struct LineSetup {
  Diagnostics diagnostics;            // the device's one-line reasons
  std::function<bool()> interrupted;  // true once the run has been asked to stop; may be empty
  SerialLineSource serialLines;       // the machine's lines, for a usb: wiring; may be empty
  // --timeout, in milliseconds: a line that takes no byte for that long is
  // lost. None: a line is waited for as long as it takes (the simulator
  // always takes).
  std::optional<uint32_t> timeoutMs;
};

// One kind of line.
struct LineKind {
  WiringKind kind;
  std::string_view prefix;  // what the value begins with; empty for a device path
  bool network;             // HOST:PORT follows the prefix; the line heeds dsr=dtr itself
  // The usage text's row: the value as written, and what it stands for ("\n"
  // between its lines). A kind without one is on the row above's.
  std::string_view usage;
  std::string_view usageSays;
  // What the port list says of the wiring; null where the list looks the
  // device up itself (a device path).
  std::string (*describe)(const Wiring& wiring);
  // The device, opened (connected) on first use. A network line heeds
  // dsr=dtr itself; any other is put behind a DsrFromDtr for it.
  std::unique_ptr<SerialDevice> (*make)(const Wiring& wiring, LineSetup setup);
  // Turns a wiring that names a line by what it is into the device wiring of
  // that line, before the device is made; false, with the one-line reason in
  // `refusal`, when no single line is it. Null for a kind that names its line.
  bool (*resolve)(Wiring& wiring, const LineSetup& setup, std::string& refusal);
};

// Every kind, in the usage text's order; the device path, first, is what a
// value without a prefix is.
std::span<const LineKind> lineKinds();
const LineKind& lineKind(WiringKind kind);

// Reads one TAVO_COMn value (not empty: an unset variable means the port's
// default device). On a refusal, `refusal` is the reason in one line, naming
// the value's part that was not understood, and `wiring` is left alone.
bool parseWiring(std::string_view value, Wiring& wiring, std::string& refusal);

// usb:VID:PID... as written from what it asks for: the shortest form, hex
// ids in lower case, every byte of SERIAL but letters, digits, '.', '_' and
// '-' as %XX, so that it can be pasted into a shell as it is and no escape
// of the listing changes it.
std::string usbWiringText(const UsbWanted& usb);

// HOST:PORT with HOST a name, an IPv4 address or a bracketed IPv6 address.
// False when the text is not of that form.
bool parseHostPort(const std::string& text, std::string& host, std::string& port);

}  // namespace tavo
