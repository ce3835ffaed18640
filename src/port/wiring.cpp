/*
 * Turns the text of a port's wiring into a Wiring and holds the table through which its device is
 * later described, resolved and made. parseWiring splits the value at its commas, picks a kind by
 * prefix, lets parseUsb or parseHostPort take the rest apart, and then applies the suffixes. A
 * usb: wiring has one more step: resolveUsb must turn it into a device wiring before makeDevice is
 * called, since makeDevice opens whatever the path holds. The parsers work on values of their own,
 * so a refused text leaves the caller's Wiring as it was.
 */
#include "port/wiring.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "host/note_text.h"
#include "port/local/batched_device.h"
#include "port/local/local_line.h"
#include "port/net/net_line.h"
#include "port/net/rfc2217_device.h"
#include "port/net/tcp_device.h"
#include "port/pace/clock.h"
#include "port/sim_device.h"
#include "port/system/usb_wiring.h"

namespace tavo {

namespace {

constexpr char kSeparator = ',';

std::unique_ptr<SerialDevice> makeDevice(const Wiring& wiring, LineSetup setup) {
  BatchedDevice::Options options;
  options.diagnostics = std::move(setup.diagnostics);
  options.interrupted = std::move(setup.interrupted);
  options.timeoutMs = setup.timeoutMs;
  return std::make_unique<BatchedDevice>(wiring.path, localPort(), std::move(options));
}

std::unique_ptr<SerialDevice> makeSimulator(const Wiring& wiring, LineSetup setup) {
  SimDevice::Options options;
  options.reportPath = wiring.path;
  // Without a report nothing shows the line's history: none is kept.
  options.keepHistory = !wiring.path.empty();
  options.clock = std::make_shared<MonotonicClock>();
  options.diagnostics = std::move(setup.diagnostics);
  options.interrupted = std::move(setup.interrupted);
  return std::make_unique<SimDevice>(std::move(options));
}

// The network line knows DSR from DTR itself: it then neither asks the
// server for DSR nor waits for the server to confirm the lines.
NetLine::Options netOptions(const Wiring& wiring, LineSetup setup) {
  NetLine::Options options;
  options.name = std::string(lineKind(wiring.kind).prefix) + wiring.path;
  options.host = wiring.host;
  options.port = wiring.port;
  options.dsrFollowsDtr = wiring.options.dsrFollowsDtr;
  options.interrupted = std::move(setup.interrupted);
  options.diagnostics = std::move(setup.diagnostics);
  options.timeoutMs = setup.timeoutMs;
  return options;
}

std::unique_ptr<SerialDevice> makeRfc2217(const Wiring& wiring, LineSetup setup) {
  return std::make_unique<Rfc2217Device>(netOptions(wiring, std::move(setup)));
}

std::unique_ptr<SerialDevice> makeRawTcp(const Wiring& wiring, LineSetup setup) {
  return std::make_unique<TcpDevice>(netOptions(wiring, std::move(setup)));
}

std::string describeSimulator(const Wiring& wiring) {
  std::string text = "the built-in emulator simulator";
  if (!wiring.path.empty()) text += ", report " + wiring.path;
  return text;
}

std::string describeRfc2217(const Wiring& wiring) {
  return "a network serial line (RFC 2217) at " + wiring.path;
}

std::string describeRawTcp(const Wiring& wiring) {
  return "a network serial line (raw TCP) at " + wiring.path;
}

// The one line of the machine that the identity names becomes the wiring:
// from then on it is a device line, as if its node had been wired.
bool resolveUsb(Wiring& wiring, const LineSetup& setup, std::string& refusal) {
  // Rebuilt before the path is overwritten below, so that a refusal can quote the wiring as an
  // identity. Suffixes are no longer part of it.
  const std::string value = std::string(lineKind(WiringKind::Usb).prefix) + wiring.path;
  if (!setup.serialLines) {
    refusal = quoted(value) + ": this build cannot list the machine's serial lines";
    return false;
  }
  const std::vector<SerialLineFacts> lines = setup.serialLines();
  const std::optional<size_t> index = resolveUsbLine(value, wiring.usb, lines, refusal);
  if (!index) return false;
  // Only kind and path change. The options stay, so a dsr=dtr written after the identity still
  // holds for the device line.
  wiring.kind = WiringKind::Device;
  wiring.path = lines[*index].node;
  return true;
}

// Rows are in the usage text's order, not the enum's, so a kind must be looked up with lineKind()
// and not used as an index. The device row has to stay first: lineKind() falls back to it. Its
// empty prefix is skipped by the parser, as it would match every value.
constexpr LineKind kKinds[] = {
    {WiringKind::Device, "", false, "/dev/ttyUSB0, /dev/serial/by-id/...",
     "a serial device (join its group)", nullptr, makeDevice, nullptr},
    // Made once resolved, as the device it resolved to.
    {WiringKind::Usb, "usb:", false, "usb:VID:PID[:SERIAL][:INTERFACE]",
     "the USB adapter of that identity, as\ntavo --ports shows it (':' as %3A)", nullptr,
     makeDevice, resolveUsb},
    {WiringKind::Simulator, "sim:", false, "sim:REPORT, sim:",
     "the built-in emulator simulator, which\nwrites what it received to REPORT", describeSimulator,
     makeSimulator, nullptr},
    {WiringKind::Rfc2217, "rfc2217://", true, "rfc2217://HOST:PORT, tcp://HOST:PORT",
     "a network serial server", describeRfc2217, makeRfc2217, nullptr},
    {WiringKind::RawTcp, "tcp://", true, "", "", describeRawTcp, makeRawTcp, nullptr},
};

constexpr std::string_view kUsbForm =
    " (usb:VID:PID[:SERIAL][:INTERFACE]: VID and PID 4 hex digits each, INTERFACE the "
    "interface number in hex, %3A for a ':' in SERIAL and %25 for a '%')";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `digits` hex digits, or at most that many when `upTo`.
std::optional<unsigned> hexNumber(std::string_view text, size_t digits, bool upTo) {
  if (text.empty() || text.size() > digits || (!upTo && text.size() != digits)) return {};
  unsigned value = 0;
  for (char c : text) {
    const int d = hexDigit(c);
    if (d < 0) return {};
    value = value * 16 + static_cast<unsigned>(d);
  }
  return value;
}

// What follows "usb:", split at each ':'. False, with the reason, when it
// is not of the form.
bool parseUsb(std::string_view text, UsbWanted& usb, std::string& why) {
  std::vector<std::string_view> fields;
  // Empty fields are kept, since their position carries meaning: "1a86:7523::01" gives four
  // fields, the third empty. Even an empty text gives one field, so front() below is valid.
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 2 || fields.size() > 4) {
    why = fields.size() > 4        ? "more than four fields"
          : fields.front().empty() ? "no VID and PID"
                                   : "no PID after the VID";
    return false;
  }
  const char* names[] = {"VID", "PID"};
  unsigned ids[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    const std::optional<unsigned> id = hexNumber(fields[i], 4, false);
    if (!id) {
      why = std::string(names[i]) + " " + quoted(fields[i]) + " is not 4 hex digits";
      return false;
    }
    ids[i] = *id;
  }
  UsbWanted parsed;
  parsed.vendorId = static_cast<uint16_t>(ids[0]);
  parsed.productId = static_cast<uint16_t>(ids[1]);
  // A trailing ':' promises a part that is not there, so it is refused. With four fields an empty
  // SERIAL is accepted and leaves parsed.serial unset, which matches any serial.
  if (fields.size() == 3 && fields[2].empty()) {
    why = "an empty SERIAL with no INTERFACE after it";
    return false;
  }
  if (fields.size() >= 3 && !fields[2].empty()) {
    std::string serial;
    const std::string_view written = fields[2];
    // Escapes are decoded only now, after the split at ':', so a %3A becomes part of the serial
    // instead of ending it. In "A%3A1" the '%' is at 1, the digits at 2 and 3 give 0x3a, and the
    // result is "A:1".
    for (size_t i = 0; i < written.size(); ++i) {
      if (written[i] != '%') {
        serial += written[i];
        continue;
      }
      const std::optional<unsigned> byte =
          i + 2 < written.size() ? hexNumber(written.substr(i + 1, 2), 2, false) : std::nullopt;
      if (!byte) {
        why = "SERIAL " + quoted(written) + ": a '%' not followed by two hex digits";
        return false;
      }
      serial += static_cast<char>(*byte);
      i += 2;
    }
    parsed.serial = std::move(serial);
  }
  if (fields.size() == 4) {
    const std::optional<unsigned> number = hexNumber(fields[3], 2, true);
    if (!number) {
      why = "INTERFACE " + quoted(fields[3]) + " is not an interface number in hex (00 to ff)";
      return false;
    }
    parsed.interfaceNumber = static_cast<uint8_t>(*number);
  }
  // Assigned only once every field has passed, so a refusal leaves `usb` untouched.
  usb = std::move(parsed);
  return true;
}

// The suffixes, as written after the comma, and what each sets.
struct Suffix {
  std::string_view text;
  bool WiringOptions::*flag;
};
// A new suffix needs only a row here and its flag in WiringOptions: the parser and the list of
// known suffixes in its refusal both read this table.
constexpr Suffix kSuffixes[] = {
    {"dsr=dtr", &WiringOptions::dsrFollowsDtr},
};

std::string knownSuffixes() {
  std::string text;
  for (const Suffix& s : kSuffixes) {
    if (!text.empty()) text += ", ";
    text += "\"," + std::string(s.text) + "\"";
  }
  return text;
}

// Splits at single commas; a doubled comma is one comma of the part.
std::vector<std::string> splitParts(std::string_view value) {
  // Starts with one empty part, so the result is never empty and parseWiring may take front()
  // unchecked. Pairs are taken from the left: "a,,,b" gives "a," and "b". A single comma at the
  // end adds an empty part, which parseWiring then refuses as an unknown suffix.
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != kSeparator) {
      parts.back() += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == kSeparator) {
      parts.back() += kSeparator;
      ++i;
    } else {
      parts.emplace_back();
    }
  }
  return parts;
}

}  // namespace

std::span<const LineKind> lineKinds() {
  return kKinds;
}

const LineKind& lineKind(WiringKind kind) {
  for (const LineKind& row : kKinds) {
    if (row.kind == kind) return row;
  }
  return kKinds[0];
}

std::string usbWiringText(const UsbWanted& usb) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](unsigned value, int digits) {
    std::string text;
    // Takes the digits from the highest down, zeros included: for 4 digits the shifts are 12, 8, 4
    // and 0, so 0x403 becomes "0403", the full width that parseUsb demands.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xF];
    return text;
  };
  std::string text = "usb:" + hex(usb.vendorId, 4) + ":" + hex(usb.productId, 4);
  // This ':' opens the SERIAL field even when only an interface is given. With the one before the
  // interface it makes the "::" that holds the empty serial's place, as in "usb:1a86:7523::01".
  if (usb.serial || usb.interfaceNumber) text += ':';
  for (const char c : usb.serial.value_or("")) {
    // Through unsigned char, as a plain char may be signed: byte 0xe9 must reach hex() as 233, not
    // as a negative number.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '_' || c == '-';
    // Appended piece by piece: a character put before a temporary string
    // trips GCC 12's false overlap warning.
    if (!plain) {
      text += '%';
      text += hex(byte, 2);
    } else {
      text += c;
    }
  }
  if (usb.interfaceNumber) {
    text += ':';
    text += hex(*usb.interfaceNumber, 2);
  }
  return text;
}

// Brackets are what lets an address contain colons: "[::1]:23" gives host "::1" and port "23".
// Without them the first ':' ends the host, so in "fe80::1:23" the port would be ":1:23" and is
// refused. `host` and `port` may already be changed when this returns false, so use them only on
// true.
bool parseHostPort(const std::string& text, std::string& host, std::string& port) {
  size_t colon = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1 || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.find_first_of("[]/") != std::string::npos) return false;
  }
  port = text.substr(colon + 1);
  // At most five digits, checked before the conversion, so std::stoul gets 99999 at the highest
  // and cannot throw. The range test then refuses 0 and 65536 upwards.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long number = std::stoul(port);
  return number >= 1 && number <= 65'535;
}

bool parseWiring(std::string_view value, Wiring& wiring, std::string& refusal) {
  std::vector<std::string> parts = splitParts(value);
  Wiring parsed;
  parsed.path = std::move(parts.front());
  // A value that no prefix names is a device path.
  for (const LineKind& k : kKinds) {
    // The prefix must stand at the very start and in the table's case. The first match wins, so no
    // prefix may be the beginning of one in a later row.
    if (!k.prefix.empty() && parsed.path.rfind(k.prefix, 0) == 0) {
      parsed.kind = k.kind;
      parsed.path.erase(0, k.prefix.size());
      break;
    }
  }
  // Only a device needs a path at this point: "sim:" with nothing after it is a simulator without
  // a report.
  if (parsed.kind == WiringKind::Device && parsed.path.empty()) {
    refusal = quoted(value) + ": no device path before the suffixes";
    return false;
  }
  if (std::string why; parsed.kind == WiringKind::Usb && !parseUsb(parsed.path, parsed.usb, why)) {
    refusal = quoted(value) + ": " + why + std::string(kUsbForm);
    return false;
  }
  if (lineKind(parsed.kind).network && !parseHostPort(parsed.path, parsed.host, parsed.port)) {
    refusal = quoted(value) + ": " + quoted(parsed.path) +
              " is not HOST:PORT (HOST a name, an IPv4 address or a bracketed IPv6 address, "
              "PORT from 1 to 65535)";
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const Suffix* found = nullptr;
    for (const Suffix& s : kSuffixes) {
      if (parts[i] == s.text) found = &s;
    }
    if (!found) {
      refusal = quoted(value) + ": unknown wiring suffix " + quoted("," + parts[i]) +
                " (known: " + knownSuffixes() + ")";
      return false;
    }
    // Setting a flag twice changes nothing, so a repeated suffix is accepted.
    parsed.options.*(found->flag) = true;
  }
  wiring = std::move(parsed);
  return true;
}

}  // namespace tavo
