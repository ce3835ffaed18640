// The operating system's serial port under a batched device
// (batched_device.h), one call for each thing the device asks of it, as each
// platform offers it: posix_serial_port.h (termios), win32_com_port.h (the
// Win32 communications functions). A port opens and refuses, sets, reads,
// writes and waits; the device decides what each failure means, in the
// port's words for it (lastError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "port/serial_device.h"

namespace tavo {

class SerialPort {
 public:
  enum class Lines : uint8_t {
    Done,
    Missing,  // the driver has no modem lines (a pseudo-terminal, an emulated port)
    Failed,
  };

  virtual ~SerialPort() = default;
  // Opens the port for this program alone. On a refusal, `why` is the line
  // to show: the port's name and the reason (not found, in use, access
  // denied, not a serial port, the console); the port is left closed.
  virtual bool open(const std::string& name, std::string& why) = 0;
  // The rate and character format, no flow control of either kind, no
  // characters replaced; false with the system's reason in `why`.
  virtual bool setFormat(const LineFormat& format, std::string& why) = 0;
  virtual Lines setModemLines(bool dtr, bool rts) = 0;
  virtual Lines readDsr(bool& dsr) = 0;
  // Hands over what the driver takes now; `count` says how much, 0 when it
  // takes nothing now.
  virtual bool write(std::span<const uint8_t> bytes, size_t& count) = 0;
  // The waits, each at most `ns` (the device keeps them short, so that it
  // looks for a stop request between them). awaitRoom: after a write the
  // driver took nothing of, until it takes bytes again. awaitHangUp: while
  // bytes leave, ending early only when the line hangs up. Both false when the
  // line hung up. rest: the sleep between two batches, cheaper than a wait on
  // the port; false when it ended early (a signal).
  virtual bool awaitRoom(uint64_t ns) = 0;
  virtual bool awaitHangUp(uint64_t ns) = 0;
  virtual bool rest(uint64_t ns) = 0;
  // What the driver holds that has not left yet.
  virtual bool queued(uint32_t& bytes) = 0;
  // Returns when the driver has sent everything it holds.
  virtual bool flush() = 0;
  // Drops what the driver holds.
  virtual void discard() = 0;
  virtual void close() = 0;
  // The system's words for the last failure.
  virtual std::string lastError() = 0;
};

}  // namespace tavo
