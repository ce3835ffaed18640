// A usb:VID:PID[:SERIAL][:INTERFACE] wiring against the machine's lines:
// which lines it matches, the one it resolves to, and the identity wiring
// that picks a listed line out. Only facts are read: no device is opened.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "port/system/serial_lines.h"
#include "port/wiring.h"

namespace tavo {

// True when the line is a USB line of the identity asked for: the same ids,
// and the serial number and interface where they are asked for.
bool usbMatches(const UsbWanted& wanted, const SerialLineFacts& line);

// The one line that `wanted` names. None or more than one: nothing, and
// `refusal` says so in one line, beginning with the value quoted and naming
// each candidate as the port list shows it (with none, every USB line
// present).
std::optional<size_t> resolveUsbLine(std::string_view value, const UsbWanted& wanted,
                                     std::span<const SerialLineFacts> lines, std::string& refusal);

// The identity wiring to paste for lines[index]: the shortest that matches
// it alone among `lines`, with its serial number when the adapter reports
// one, its interface only where that is needed. Nothing for a line that is
// no USB line, or that another line present cannot be told from.
std::optional<std::string> identityWiring(std::span<const SerialLineFacts> lines, size_t index);

}  // namespace tavo
