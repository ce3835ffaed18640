// The kernel's console, known from the machine's description before any
// device is opened: opening a serial port raises DTR and RTS, and the console
// line is never the emulator's. It is known by device number, so a link to
// it under another name (/dev/serial/by-id, a udev rule's own name) is known
// too.
//
// The numbers come from three places: /dev/console itself (5:1), each line
// of /proc/consoles (its last field, "major:minor"), and each name in
// /sys/class/tty/console/active with that tty's "dev" attribute. Either file
// alone names the console; a machine may offer only one of them to a user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "port/system/system_tree.h"

namespace tavo {

struct DeviceNumber {
  uint32_t major = 0;
  uint32_t minor = 0;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// "4:64" as sysfs and /proc/consoles write it; nothing for other text.
std::optional<DeviceNumber> parseDeviceNumber(std::string_view text);

// Every device number the machine's description names as a console.
std::vector<DeviceNumber> systemConsoles(SystemTree& tree);

bool isSystemConsole(std::span<const DeviceNumber> consoles, DeviceNumber device);

}  // namespace tavo
