// `tavo --ports`: the serial lines of this machine and what COM1 to COM4 are
// wired to, rendered from the facts that the platform gathered
// (serial_lines.h) without opening a device.
//
// As text, one line for each serial line that has hardware behind it: its
// stable name where there is one, the device node, the driver, the UART or
// for USB the vendor and product ids and the maker, product and serial
// number strings, whether a program holds it open, whether it is the
// system's console (it stands in place of "free"), the COM ports whose
// wiring names it, and for USB the identity wiring to paste (usb:...) and
// udev's ID_PATH. Ports that the kernel keeps without a UART behind them are
// named together on one line. Then COM1 to COM4, each with its wiring and
// what it stands for (for usb:, the line it resolves to).
//
// All of it is outside text (a USB product string, a link name, a program's
// name can hold any byte): each text line is escaped as a note is
// (note_text.h), control bytes and invalid UTF-8 alike. The JSON
// (doc/tavo-ports.schema.json) is ASCII: every other character is a \u
// escape, and a byte that is no UTF-8 is U+FFFD.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "port/system/serial_lines.h"
#include "port/wiring.h"

namespace tavo {

// The listing, lines ended by "\n".
std::string portListText(std::span<const SerialLineFacts> lines, const WiringValues& wiring,
                         LineLookup& lookup);

// The same facts as one JSON array, a line an element, ended by "\n".
std::string portListJson(std::span<const SerialLineFacts> lines, const WiringValues& wiring,
                         LineLookup& lookup);

// lines[index] as the listing shows it, without who holds it and which COM
// port names it (not escaped).
std::string shownLine(std::span<const SerialLineFacts> lines, size_t index);

}  // namespace tavo
