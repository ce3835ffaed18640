// The serial line: the PC UART (8250/16450/16550 register set) driven at
// register level, polled, interrupts off. It only transmits; the emulator's
// presence is read from DSR.
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "port/port_io.h"
#include "settings/settings_record.h"

namespace tavo {

enum class ProbeResult : uint8_t { InvalidPort, NotConnected, Present };

// What the link reports to the run.
enum class LinkResult : uint8_t {
  Ok,
  InvalidPort,  // the port field names no COM port; nothing was written
  LineLost,     // the device behind the line failed while sending
  Interrupted,  // a signal stopped the sending
};

// UART registers, by offset from the base address (16550 data sheet names).
enum UartRegister : uint8_t {
  kThr = 0,  // transmitter holding register; DLL while LCR bit 7 is set
  kIer = 1,  // interrupt enable register; DLM while LCR bit 7 is set
  kFcr = 2,  // FIFO control register (write only)
  kLcr = 3,  // line control register
  kMcr = 4,  // modem control register
  kLsr = 5,  // line status register
  kMsr = 6,  // modem status register
};
inline constexpr UartRegister kDll = kThr;
inline constexpr UartRegister kDlm = kIer;

// Works on the port of the run as `current` holds it at the time of each call.
class SerialLine {
 public:
  SerialLine(PortIo& io, HostServices& host, const SettingsRecord& current)
      : io_(io), host_(host), current_(current) {}

  bool isValidPort() const;
  // The I/O address of register r: the port field with 8 + r in its low bits.
  uint16_t registerAddress(UartRegister r) const;

  ProbeResult probeEmulator();
  bool initLine();
  bool sendByte(uint8_t byte);
  void transmitByte(uint8_t byte);

  // A pause on the wire: once every byte sent has left the line, at least
  // the time given, so that the pause falls on the wire where the sequence
  // puts it and not on the bytes still queued before it.
  void pause(uint32_t microseconds);

  // Whether the hardware behind the line still takes bytes.
  LinkResult lineStatus() const;
  // The end of a job, in two steps around a slow one of the run (the disk):
  // handOver() passes every byte sent on to the line at once, so that they
  // leave meanwhile; finishSending() returns once every byte sent has left
  // the line, and says whether it did. A job is done only when its bytes are
  // on the wire.
  void handOver();
  LinkResult finishSending();

 private:
  PortIo& io_;
  HostServices& host_;
  const SettingsRecord& current_;
};

}  // namespace tavo
