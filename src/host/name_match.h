// DOS finds files without regard to case. Where the exact name is missing, a
// name in the same directory that differs only in case stands in for it.
//
// Some names are no file on any build. DOS and Windows take CON, PRN, AUX,
// NUL, COM1 to COM9 and LPT1 to LPT9 for their devices, with any extension
// and in any case (COM1.txt, nul.bin): opening one opens the device, and
// opening a serial port raises its DTR and RTS. Such a name is refused
// before anything is opened, on every build, so that a tavo.set or a
// command line means the same everywhere. And a name is taken as written:
// "ROM." names a file whose name ends in the dot, which Windows cannot
// hold (it drops a trailing dot or space and would open "ROM"), so there
// such a name finds no file, as it finds none on the native build where
// only "ROM" is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// Picks the entry of `names` (one directory's listing) that `wanted` means:
// the exact name first; else the one name equal to it ignoring ASCII case;
// with several such names, the first in sorted order. Nothing when none fits.
std::optional<std::string> matchDosName(std::string_view wanted, std::vector<std::string> names);

// True when the last component of `name` ("\" or "/" between directories,
// a drive "X:" before it) is a device's name: its part before the first dot
// or colon, spaces before that dot aside, is CON, PRN, AUX, NUL, COM1 to
// COM9 or LPT1 to LPT9 (the digits 1 to 3 also as superscripts, in UTF-8,
// as Windows takes them), in any case.
bool isDeviceName(std::string_view name);

// True when a component of `name` other than "." and ".." ends in a dot or a
// space: a name that a system dropping those would take for another.
bool endsAComponentInDotOrSpace(std::string_view name);

}  // namespace tavo
