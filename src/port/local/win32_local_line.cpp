// The serial ports of a Windows machine: COM1 .. COM4 by default, any COM
// port (and \\.\ path) by name, each through the Win32 communications driver.
#include <memory>
#include <string>

#include "port/local/local_line.h"
#include "port/local/win32_com_port.h"

namespace tavo {

std::string defaultLocalWiring(int com) {
  return "COM" + std::to_string(com);
}

std::unique_ptr<SerialPort> localPort() {
  return std::make_unique<Win32ComPort>();
}

}  // namespace tavo
