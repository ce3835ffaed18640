#include "link/serial_line.h"

namespace tavo {

namespace {
constexpr uint8_t kMcrDtrRts = 0x03;  // MCR bits 0 (DTR) and 1 (RTS); OUT1, OUT2, loop off
constexpr uint8_t kMcrOff = 0x00;
constexpr uint8_t kMsrDsr = 0x20;       // MSR bit 5: data set ready
constexpr uint8_t kLsrThre = 0x20;      // LSR bit 5: transmitter holding register empty
constexpr uint32_t kProbeWait = 65536;  // microseconds for DSR to answer DTR and RTS

// The line set-up, in order: 115,200 baud (divisor 1 of the 1.8432 MHz clock), 8N1,
// interrupts off, FIFOs on and cleared with a receive trigger of 14 bytes.
struct RegisterWrite {
  UartRegister reg;
  uint8_t value;
};
constexpr RegisterWrite kLineSetup[] = {
    {kLcr, 0x83},  // divisor latch access on; 8 bits, no parity, 1 stop
    {kDll, 0x01},  // divisor low byte
    {kDlm, 0x00},  // divisor high byte
    {kLcr, 0x03},  // divisor latch access off; 8N1
    {kIer, 0x00},  // all UART interrupts off
    {kFcr, 0xC7},  // FIFO enable, clear both FIFOs, trigger level 14
};
}  // namespace

bool SerialLine::isValidPort() const {
  const PortField p = current_.port;
  return p == kCom1 || p == kCom2 || p == kCom3 || p == kCom4;
}

uint16_t SerialLine::registerAddress(UartRegister r) const {
  return static_cast<uint16_t>(current_.port | (8u + r));
}

ProbeResult SerialLine::probeEmulator() {
  if (!isValidPort()) return ProbeResult::InvalidPort;
  io_.out(registerAddress(kMcr), kMcrDtrRts);
  pause(kProbeWait);
  io_.in(registerAddress(kMsr));  // the first read is discarded
  const uint8_t msr = io_.in(registerAddress(kMsr));
  io_.out(registerAddress(kMcr), kMcrOff);
  return (msr & kMsrDsr) ? ProbeResult::Present : ProbeResult::NotConnected;
}

bool SerialLine::initLine() {
  if (!isValidPort()) return false;
  for (const RegisterWrite& w : kLineSetup) io_.out(registerAddress(w.reg), w.value);
  return true;
}

bool SerialLine::sendByte(uint8_t byte) {
  if (!isValidPort()) return false;
  transmitByte(byte);
  return true;
}

void SerialLine::transmitByte(uint8_t byte) {
  const uint16_t lsr = registerAddress(kLsr);
  while ((io_.in(lsr)&kLsrThre) == 0) {
  }
  io_.out(registerAddress(kThr), byte);
}

void SerialLine::pause(uint32_t microseconds) {
  io_.drain();
  host_.waitMicroseconds(microseconds);
}

void SerialLine::handOver() {
  io_.handOver();
}

LinkResult SerialLine::finishSending() {
  io_.drain();
  return lineStatus();
}

LinkResult SerialLine::lineStatus() const {
  switch (io_.status()) {
    case PortStatus::Ok:
      return LinkResult::Ok;
    case PortStatus::LineLost:
      return LinkResult::LineLost;
    case PortStatus::Interrupted:
      return LinkResult::Interrupted;
  }
  return LinkResult::LineLost;
}

}  // namespace tavo
