// A POSIX serial device (termios) as the port under a batched device
// (batched_device.h), which paces it and names its failures.
//
// Principles of operation. The device is opened for this program alone:
// the kernel's console is refused by the device number of the path, before
// any open (an open raises DTR and RTS); the open is without blocking on
// carrier; then, by what the descriptor is, the console again (a link may
// have been swapped in between) and the program's own terminal (the
// controlling one, or one on standard input, output or error) are refused;
// then a non-blocking
// exclusive flock and TIOCEXCL, lifted at the close only by the run that set
// it. The line is set raw with no flow control at once, and to the rate and
// format asked; the settings are read back, because tcsetattr reports
// success when any part took. DTR and RTS are raised and dropped with
// TIOCMBIS and TIOCMBIC, DSR is read with TIOCMGET; a device that does not
// offer TIOCMGET (a pseudo-terminal, some USB adapters) has no modem lines.
// What it holds is the kernel's output queue (TIOCOUTQ), its flush tcdrain.
//
// Waits. The descriptor is non-blocking: a wait for room and the wait of a
// drain are polls that also see a hang-up; the rest between two batches is a
// plain sleep, not a poll of the device, so a hang-up then shows at the next
// write. A signal ends every wait (EINTR), so a stop request is seen within
// a few milliseconds, however long the device takes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/local/serial_port.h"
#include "port/system/system_console.h"
#include "port/system/system_tree.h"

namespace tavo {

class PosixSerialPort final : public SerialPort {
 public:
  // The machine's own consoles are always refused; `alsoConsoles`, when
  // given, is a further description whose consoles are refused too (a
  // test's machine: it adds consoles, it never hides the real one).
  explicit PosixSerialPort(std::unique_ptr<SystemTree> alsoConsoles = nullptr)
      : alsoConsoles_(std::move(alsoConsoles)) {}
  ~PosixSerialPort() override { close(); }
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  bool open(const std::string& path, std::string& why) override;
  bool setFormat(const LineFormat& format, std::string& why) override;
  Lines setModemLines(bool dtr, bool rts) override;
  Lines readDsr(bool& dsr) override;
  bool write(std::span<const uint8_t> bytes, size_t& count) override;
  bool awaitRoom(uint64_t ns) override { return await(ns, true); }
  bool awaitHangUp(uint64_t ns) override { return await(ns, false); }
  bool rest(uint64_t ns) override;
  bool queued(uint32_t& bytes) override;
  bool flush() override;
  void discard() override;
  void close() override;
  std::string lastError() override;

 private:
  bool refuse(std::string& why, std::string reason);
  std::vector<DeviceNumber> consoles() const;
  // Waits up to `ns` for the device to take bytes (`output`) or for nothing
  // but a hang-up; false when it hung up.
  bool await(uint64_t ns, bool output);
  bool failed(int error);

  std::unique_ptr<SystemTree> alsoConsoles_;
  int fd_ = -1;
  bool exclusive_ = false;  // this run set TIOCEXCL
  bool modemLines_ = true;
  int error_ = 0;  // errno of the last failure
};

// The line for a refused open, without the program's prefix: names the path
// and the reason. For a refusal by permission, group and mode are the
// device's: the remedy depends on whether its group may read and write it.
std::string openFailureText(std::string_view path, int error, std::string_view group,
                            unsigned mode = 0660);

}  // namespace tavo
