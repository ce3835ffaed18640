// The serial ports of a POSIX machine: the kernel's names of the PC's four
// ports, each a termios device.
#include <array>

#include "port/local_line.h"
#include "port/posix_serial_port.h"

namespace tavo {

namespace {

// The usual Linux names of the four PC serial ports.
constexpr std::array<const char*, 4> kDefaultDevices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2",
                                                        "/dev/ttyS3"};

}  // namespace

std::string defaultLocalWiring(int com) {
  return kDefaultDevices.at(static_cast<size_t>(com - 1));
}

std::unique_ptr<SerialDevice> localLine(const std::string& path, Diagnostics diagnostics,
                                        std::function<int()> pendingSignal) {
  TermiosDevice::Options options;
  options.diagnostics = std::move(diagnostics);
  if (pendingSignal) {
    options.interrupted = [pendingSignal] { return pendingSignal() != 0; };
  }
  return std::make_unique<TermiosDevice>(path, std::move(options));
}

}  // namespace tavo
