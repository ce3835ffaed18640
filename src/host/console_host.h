// The host of the program itself, on the platform it is built for
// (posix_host.cpp, win32_host.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/screen_host.h"

namespace tavo {

// The Windows console's host. args are the program's arguments without its
// name (argv[1] on); the command line, one string there, is read instead.
// (The POSIX entry makes its PosixHost itself, with the terminal's options.)
std::unique_ptr<ScreenHost> consoleHost(std::vector<std::string> args);

// Opens each of standard input, output and error that is closed on the null
// device, first thing in the program: otherwise the next file, device or
// socket opened would take its number, and a note meant for standard error
// would go down the emulator's line. (Windows hands out no such numbers.)
void openStandardDescriptors();

}  // namespace tavo
