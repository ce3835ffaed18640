// The serial ports of the machine the program runs on: what a COM port is
// wired to when TAVO_COMn is unset, and the driver of a device path. Each
// platform has its own (posix_local_line.cpp: /dev/ttyS0 .. /dev/ttyS3 over
// termios; win32_local_line.cpp: COM1 .. COM4 over the Win32 communications
// functions).
#pragma once

#include <memory>
#include <string>

#include "port/local/serial_port.h"

namespace tavo {

// The wiring of COM1 .. COM4 (com from 1 to 4) when TAVO_COMn is unset.
std::string defaultLocalWiring(int com);

// The platform's serial port driver, for a batched device to open on first use.
std::unique_ptr<SerialPort> localPort();

}  // namespace tavo
