// A software 16550 register set in front of a SerialDevice.
//
// Principles of operation. The transmit side and the modem lines are
// modelled; the receive side, interrupts, loop-back and the FIFO clear bits
// are not (nothing is ever received, IER only reads back). The line format
// takes effect when LCR is written with its divisor latch bit clear: the
// device is configured whenever the derived format differs from the one it
// has. A divisor of 0 stops a 16550's baud generator, so it configures
// nothing. Until the format is first programmed the device keeps its own.
//
// Registers, by offset from the base address:
//   +0  THR write (RBR read, always 0x00); DLL while LCR bit 7 (DLAB) is set
//   +1  IER (bits 0-3); DLM while DLAB is set
//   +2  FCR write (bit 0 FIFO enable); IIR read: 0x01 no interrupt pending,
//       bits 6-7 set while the FIFOs are enabled
//   +3  LCR: bits 0-1 word length 5-8, bit 2 stop bits (1; 2, or 1.5 at 5
//       data bits), bit 3 parity enable, bit 4 even parity, bit 5 stick
//       parity, bit 6 break (kept, not sent), bit 7 DLAB
//   +4  MCR: bit 0 DTR, bit 1 RTS (to the device); bits 2-4 kept
//   +5  LSR read: bit 5 THRE while the device can take a byte, bit 6 TEMT
//       while moreover the line is idle; writes ignored
//   +6  MSR read: bit 5 DSR, bit 1 DDSR (DSR changed since the last read);
//       CTS, RI and DCD read 0; writes ignored
//   +7  scratch register
#pragma once

#include <cstdint>
#include <optional>

#include "port/serial_device.h"

namespace tavo {

class Uart16550 {
 public:
  static constexpr uint32_t kClockHz = 1'843'200;  // the PC UART's crystal: 16 x 115,200

  explicit Uart16550(SerialDevice& device) : device_(device) {}

  uint8_t read(uint8_t offset);
  void write(uint8_t offset, uint8_t value);

  // True when a write at the offset is a data byte for the line.
  bool isTransmitWrite(uint8_t offset) const { return (offset & 7) == 0 && !divisorLatch(); }
  bool divisorLatch() const { return (lcr_ & 0x80) != 0; }

  // The format that a divisor and an LCR value give; none for divisor 0.
  static std::optional<LineFormat> formatFor(uint16_t divisor, uint8_t lcr);

 private:
  void applyFormat();

  SerialDevice& device_;
  uint8_t dll_ = 0;
  uint8_t dlm_ = 0;
  uint8_t ier_ = 0;
  uint8_t fcr_ = 0;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t scratch_ = 0;
  bool lastDsr_ = false;
  std::optional<LineFormat> applied_;
};

}  // namespace tavo
