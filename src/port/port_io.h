// Byte reads and writes at x86 I/O addresses: the only way system code
// reaches the serial hardware. Which backend stands behind an address is the
// host's wiring, chosen outside the system.
#pragma once

#include <cstdint>

namespace tavo {

// Sticky state of the hardware behind the ports. A real UART cannot fail, but
// a USB adapter can be pulled out and a signal can stop the run; the link
// looks at this after it sends.
enum class PortStatus : uint8_t {
  Ok,
  LineLost,     // the device behind a line failed while it was in use
  Interrupted,  // a signal asked the run to stop; writes are dropped
};

class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual uint8_t in(uint16_t address) = 0;
  virtual void out(uint16_t address, uint8_t value) = 0;
  virtual PortStatus status() const { return PortStatus::Ok; }
  // Returns once every byte written to a transmitter has left its line, or
  // the run is being stopped; a line that fails meanwhile shows in status().
  // Hardware without buffers of its own has nothing to wait for.
  virtual void drain() {}
  // Gives every byte written to a transmitter to its line without waiting
  // for it to leave: what the program still holds of a batch goes to the
  // driver or the wire, so that it leaves while the run does something slow
  // (the disk) before its drain.
  virtual void handOver() {}
};

}  // namespace tavo
