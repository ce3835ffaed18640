// The host of the program itself, on the platform it is built for
// (posix_host.cpp, win32_host.cpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/screen_host.h"

namespace tavo {

// args are the program's arguments without its name (argv[1] on); a
// platform whose command line is one string (Windows) reads that instead.
std::unique_ptr<ScreenHost> consoleHost(std::vector<std::string> args);

}  // namespace tavo
