// `tavo --ports`: the serial lines of this machine and what COM1 to COM4 are
// wired to, read from the machine's description without opening a device.
//
// One line for each serial line that has hardware behind it (sysfs shows a
// device for it): its stable name under /dev/serial/by-id where there is
// one, the device node, the driver, for USB the vendor and product ids and
// the maker, product and serial number strings, whether a program holds it
// open (seen in /proc/*/fd, as far as this user may look), whether it is the
// kernel's console (system_console.h; it stands in place of "free"), and the
// COM port whose wiring names it. 8250 ports that the kernel keeps without a
// UART behind them (sysfs type 0) are named together on one line. Then COM1
// to COM4, each with its wiring and what it stands for.
//
// All of it is outside text (a USB product string, a link name, a program's
// name can hold any byte): each line is escaped as a note is (note_text.h),
// control bytes and invalid UTF-8 alike.
#pragma once

#include <string>

#include "port/system/system_tree.h"
#include "port/wiring.h"

namespace tavo {

// The listing, lines ended by "\n".
std::string listPorts(SystemTree& tree, const WiringValues& wiring);

}  // namespace tavo
