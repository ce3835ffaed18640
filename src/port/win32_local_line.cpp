// The serial ports of a Windows machine: COM1 .. COM4 by default, any COM
// port (and \\.\ path) by name, each through the Win32 communications driver.
#include "port/batched_device.h"
#include "port/local_line.h"
#include "port/win32_com_port.h"

namespace tavo {

std::string defaultLocalWiring(int com) {
  return "COM" + std::to_string(com);
}

std::unique_ptr<SerialDevice> localLine(const std::string& path, Diagnostics diagnostics,
                                        std::function<int()> pendingSignal) {
  BatchedDevice::Options options;
  options.diagnostics = std::move(diagnostics);
  if (pendingSignal) {
    options.interrupted = [pendingSignal] { return pendingSignal() != 0; };
  }
  return std::make_unique<BatchedDevice>(path, std::make_unique<Win32ComPort>(),
                                         std::move(options));
}

}  // namespace tavo
