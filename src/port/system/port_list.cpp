/*
 * Turns the serial lines found and the COM ports' wiring values into a listing, as text for a
 * terminal or as JSON. Both forms first resolve each port's value to a listed line or a phrase,
 * then ask for each line which ports resolved to it. Lines are known by their index in the span
 * throughout, so an index means something only with the span it came from. What differs by
 * platform, such as default wirings and some of the wording, comes through the LineLookup handed
 * in.
 */
#include "port/system/port_list.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/note_text.h"
#include "port/system/usb_wiring.h"
#include "port/wiring.h"

namespace tavo {

namespace {

constexpr std::string_view kConsoleMark = "the system console (never opened)";
constexpr int kComPorts = 4;

// Takes the digits from the top down and keeps leading zeros: 0x43 with 4 digits reads the shifts
// 12, 8, 4 and 0 and gives "0043". Bits above the digits asked for are dropped.
std::string hex(unsigned value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += kHex[(value >> shift) & 0xF];
  return text;
}

std::string usbText(const UsbIdentity& usb) {
  std::string text = "USB " + hex(usb.vendorId, 4) + ":" + hex(usb.productId, 4);
  for (const std::string* field : {&usb.manufacturer, &usb.product}) {
    if (!field->empty()) text += " \"" + *field + "\"";
  }
  if (!usb.serial.empty()) text += " serial \"" + usb.serial + "\"";
  return text;
}

// What the line is, in a few words: driver, UART or USB identity.
std::string description(const SerialLineFacts& line) {
  std::string text = line.driver.empty() ? "no driver" : line.driver;
  // Without a UART the friendly name, the chip and the USB identity are left out, even when they
  // are set.
  if (line.noUart) return text + ", no UART";
  if (!line.friendlyName.empty()) text += ", \"" + line.friendlyName + "\"";
  if (!line.uart.empty()) text += ", " + line.uart;
  if (line.usb) text += ", " + usbText(*line.usb);
  return text;
}

// For a USB line, the identity wiring to paste and udev's ID_PATH.
std::string identityText(std::span<const SerialLineFacts> lines, size_t index) {
  const SerialLineFacts& line = lines[index];
  if (!line.usb) return "";
  // Needs the whole list and not just this line, since an identity is of use only when no other
  // line shares it.
  const std::optional<std::string> identity = identityWiring(lines, index);
  std::string text = identity
                         ? ", identity " + *identity
                         : std::string(", no identity of its own (another line looks the same)");
  if (!line.idPath.empty()) text += ", ID_PATH " + line.idPath;
  return text;
}

std::string comName(size_t index) {
  return "COM" + std::to_string(index + 1);
}

// What a COM port's wiring stands for: the listed line it names, or what
// else it is. `line` is the listed line, when it names one.
struct WiredTo {
  std::string text;
  std::optional<size_t> line;
};

WiredTo wiredTo(const std::string& value, std::span<const SerialLineFacts> lines,
                LineLookup& lookup) {
  Wiring wiring;
  std::string refusal;
  // A refused value becomes the port's text instead of an error, so one bad wiring does not keep
  // the other ports from being listed.
  if (!parseWiring(value, wiring, refusal)) return {"refused: " + refusal, std::nullopt};
  WiredTo to;
  // Kinds that describe themselves are not looked up among the lines: the line stays empty, so no
  // listed line is shown as theirs.
  if (const auto describe = lineKind(wiring.kind).describe) {
    to.text = describe(wiring);
  } else {
    if (wiring.kind == WiringKind::Usb) {
      // The kind's prefix is put back before the path here, as the parsed wiring holds the two
      // apart.
      to.line = resolveUsbLine(std::string(lineKind(wiring.kind).prefix) + wiring.path, wiring.usb,
                               lines, refusal);
      if (!to.line) return {"refused: " + refusal, std::nullopt};
    } else {
      to.line = lookup.lineNamedBy(wiring.path, lines);
    }
    if (to.line) {
      const SerialLineFacts& line = lines[*to.line];
      to.text = line.node + ", " + description(line);
      if (line.console) to.text += ", " + std::string(kConsoleMark);
    } else if (lookup.exists(wiring.path)) {
      // Only a wiring by path gets this far without a line, because a USB wiring that matches none
      // has already returned as refused.
      to.text = lookup.notAListedLine();
    } else {
      to.text = "no such device";
    }
  }
  // Added to whatever text was chosen above, but not to a refusal, which has returned by now.
  if (wiring.options.dsrFollowsDtr) to.text += ", DSR taken from DTR";
  return to;
}

// Each COM port's value (its default when unset) and what it stands for.
struct ComPort {
  std::string value;
  bool unset = false;
  WiredTo to;
};

std::vector<ComPort> comPorts(std::span<const SerialLineFacts> lines, const WiringValues& wiring,
                              LineLookup& lookup) {
  std::vector<ComPort> ports;
  // Reads wiring[0] to wiring[3], so the values must hold at least kComPorts entries.
  for (size_t i = 0; i < kComPorts; ++i) {
    ComPort port;
    port.unset = wiring[i].empty();
    // A default goes through the same resolution as a value that was set, so a line can be shown
    // with a COM port nobody configured.
    port.value = port.unset ? lookup.unsetWiring(static_cast<int>(i + 1)) : wiring[i];
    port.to = wiredTo(port.value, lines, lookup);
    ports.push_back(std::move(port));
  }
  return ports;
}

// The COM ports whose wiring names lines[index].
std::vector<std::string> comsFor(size_t index, const std::vector<ComPort>& ports) {
  std::vector<std::string> coms;
  for (size_t i = 0; i < ports.size(); ++i) {
    // An empty optional equals no index, so refused and unlisted ports drop out here. Two ports
    // wired to the same line are both returned.
    if (ports[i].to.line == index) coms.push_back(comName(i));
  }
  return coms;
}

nlohmann::ordered_json textOrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

std::string shownLine(std::span<const SerialLineFacts> lines, size_t index) {
  const SerialLineFacts& line = lines[index];
  std::string text = line.stable.empty() ? line.node : line.stable + " -> " + line.node;
  if (line.nodeMissing) text += " (no device node)";
  text += ", " + description(line);
  if (line.console) text += ", " + std::string(kConsoleMark);
  return text + identityText(lines, index);
}

std::string portListText(std::span<const SerialLineFacts> lines, const WiringValues& wiring,
                         LineLookup& lookup) {
  // Resolved once, before the loop: the entries for the lines and the closing COM lines both read
  // it.
  const std::vector<ComPort> ports = comPorts(lines, wiring, lookup);
  // Every line holds outside text (names, USB strings, program names, the
  // wiring): each is escaped whole, as a note is, so none acts on the terminal.
  std::vector<std::string> out;
  std::string withoutUart;
  size_t shown = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const SerialLineFacts& line = lines[i];
    // These lines are gathered into one sentence and not counted as shown, so a list of nothing
    // else still gets the "no lines found" text. The index i still counts them, which keeps it in
    // step with the ports' line indexes.
    if (line.noUart) {
      withoutUart += (withoutUart.empty() ? "" : ", ") + line.node;
      continue;
    }
    ++shown;
    std::string text = line.stable.empty() ? line.node : line.stable + " -> " + line.node;
    if (line.nodeMissing) text += " (no device node)";
    text += ", " + description(line);
    if (line.console) text += ", " + std::string(kConsoleMark);
    if (!line.holders.empty()) {
      text += ", held by";
      for (const std::string& holder : line.holders) text += " " + holder;
    } else if (!line.console && line.holdersKnown) {
      text += ", free";
    }
    const std::vector<std::string> coms = comsFor(i, ports);
    // The first name follows a comma and the rest a space, as in ", COM1 COM3".
    for (size_t k = 0; k < coms.size(); ++k) text += (k == 0 ? ", " : " ") + coms[k];
    text += identityText(lines, i);
    out.push_back(std::move(text));
  }
  if (shown == 0) out.push_back(lookup.noLinesFound());
  if (!withoutUart.empty())
    out.push_back("No UART behind " + withoutUart + " (8250 ports the kernel keeps)");
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string com = comName(i);
    out.push_back(com + ": " + ports[i].value +
                  (ports[i].unset ? " (TAVO_" + com + " unset)" : "") + ": " + ports[i].to.text);
  }
  std::string listing;
  // The newline is added after the escaping, so that it remains a real line end.
  for (const std::string& text : out) listing += escapeControls(text) + "\n";
  return listing;
}

std::string portListJson(std::span<const SerialLineFacts> lines, const WiringValues& wiring,
                         LineLookup& lookup) {
  const std::vector<ComPort> ports = comPorts(lines, wiring, lookup);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Lines without a UART get a full entry here, marked by noUart, where the text form only names
  // them together.
  for (size_t i = 0; i < lines.size(); ++i) {
    const SerialLineFacts& line = lines[i];
    nlohmann::ordered_json usb = nullptr;
    if (line.usb) {
      const UsbIdentity& id = *line.usb;
      // nlohmann reads a braced list of pairs that each begin with a string as an object, and
      // ordered_json keeps the fields in this order. The numbers are hex strings of fixed width,
      // so interface 1 is "01"; without an interface number the field is null.
      usb = {
          {"vendorId", hex(id.vendorId, 4)},
          {"productId", hex(id.productId, 4)},
          {"serial", textOrNull(id.serial)},
          {"interface",
           id.interfaceNumber ? nlohmann::ordered_json(hex(*id.interfaceNumber, 2)) : nullptr},
          {"manufacturer", textOrNull(id.manufacturer)},
          {"product", textOrNull(id.product)},
      };
    }
    const std::optional<std::string> identity = identityWiring(lines, i);
    // Null and an empty array differ for holders: null means they could not be determined, [] that
    // there are none. comPorts is always an array, empty when no port names the line.
    list.push_back({
        {"node", line.node},
        {"stable", textOrNull(line.stable)},
        {"driver", textOrNull(line.driver)},
        {"uart", textOrNull(line.uart)},
        {"friendlyName", textOrNull(line.friendlyName)},
        {"noUart", line.noUart},
        {"nodeMissing", line.nodeMissing},
        {"console", line.console},
        {"holders", line.holdersKnown ? nlohmann::ordered_json(line.holders) : nullptr},
        {"usb", usb},
        {"identity", identity ? nlohmann::ordered_json(*identity) : nullptr},
        {"idPath", textOrNull(line.idPath)},
        {"comPorts", comsFor(i, ports)},
    });
  }
  // ASCII only, so that no byte of outside text acts on a terminal; a byte
  // that is no UTF-8 cannot be JSON text and is shown as U+FFFD.
  return list.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tavo
