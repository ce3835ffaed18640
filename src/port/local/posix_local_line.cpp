// The serial ports of a POSIX machine: the kernel's names of the PC's four
// ports, each a termios port.
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "port/local/local_line.h"
#include "port/local/posix_serial_port.h"
#include "port/system/posix_system_tree.h"

namespace tavo {

namespace {

// The usual Linux names of the four PC serial ports.
constexpr std::array<const char*, 4> kDefaultDevices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2",
                                                        "/dev/ttyS3"};

}  // namespace

std::string defaultLocalWiring(int com) {
  return kDefaultDevices.at(static_cast<size_t>(com - 1));
}

// TAVO_SYSROOT, the test hook of --ports, names a machine description whose
// consoles are refused as well as the machine's own.
std::unique_ptr<SerialPort> localPort() {
  const char* root = std::getenv("TAVO_SYSROOT");
  if (root == nullptr || *root == '\0') return std::make_unique<PosixSerialPort>();
  return std::make_unique<PosixSerialPort>(std::make_unique<PosixSystemTree>(root));
}

}  // namespace tavo
