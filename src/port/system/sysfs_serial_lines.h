// The serial lines of a Linux machine, read from its description (sysfs,
// /dev, /proc and udev's database, through a SystemTree) without opening a
// device.
//
// A line is each tty in /sys/class/tty with a device behind it (virtual
// terminals and pseudo-terminals have none): its node, its stable name under
// /dev/serial/by-id where there is one, the driver (past the serial core's
// own devices), the UART type of an 8250 port (type 0: none answered), for
// USB the vendor and product ids, the interface number and the maker,
// product and serial number strings, udev's ID_PATH, whether a program holds
// it open (seen in /proc/*/fd, as far as this user may look) and whether it
// is the kernel's console (system_console.h).
#pragma once

#include <string>
#include <vector>

#include "port/system/serial_lines.h"
#include "port/system/system_tree.h"
#include "port/wiring.h"

namespace tavo {

// The lines in /sys/class/tty's order.
std::vector<SerialLineFacts> readSysfsSerialLines(SystemTree& tree);

// Linux's way to a listed line: a wired path names a line by its node, its
// stable name, or a link that leads to the node.
class SysfsLineLookup : public LineLookup {
 public:
  explicit SysfsLineLookup(SystemTree& tree) : tree_(tree) {}
  std::optional<size_t> lineNamedBy(std::string_view path,
                                    std::span<const SerialLineFacts> lines) override;
  bool exists(std::string_view path) override;
  std::string unsetWiring(int com) override;
  std::string noLinesFound() override;
  std::string notAListedLine() override;

 private:
  SystemTree& tree_;
};

// `tavo --ports` on Linux: the lines read from the tree, listed as text.
std::string listPorts(SystemTree& tree, const WiringValues& wiring);

}  // namespace tavo
