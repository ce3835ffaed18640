#include "port/uart16550.h"

namespace tavo {

namespace {

// Register offsets from the UART's base address.
constexpr uint8_t kData = 0;    // THR / RBR, DLL with DLAB
constexpr uint8_t kIer = 1;     // IER, DLM with DLAB
constexpr uint8_t kFcrIir = 2;  // FCR write, IIR read
constexpr uint8_t kLcr = 3;
constexpr uint8_t kMcr = 4;
constexpr uint8_t kLsr = 5;
constexpr uint8_t kMsr = 6;
constexpr uint8_t kScratch = 7;

constexpr uint8_t kLcrDlab = 0x80;         // LCR bit 7, divisor latch access
constexpr uint8_t kLcrStopBits = 0x04;     // LCR bit 2
constexpr uint8_t kLcrParityOn = 0x08;     // LCR bit 3
constexpr uint8_t kLcrEvenParity = 0x10;   // LCR bit 4
constexpr uint8_t kLcrStickParity = 0x20;  // LCR bit 5
constexpr uint8_t kMcrDtr = 0x01;          // MCR bit 0
constexpr uint8_t kMcrRts = 0x02;          // MCR bit 1
constexpr uint8_t kMcrMask = 0x1F;         // MCR bits 5-7 read 0 on a 16550
constexpr uint8_t kIerMask = 0x0F;         // IER bits 4-7 read 0 on a 16550
constexpr uint8_t kFcrEnable = 0x01;       // FCR bit 0
constexpr uint8_t kIirNoInterrupt = 0x01;  // IIR bit 0 set: nothing pending
constexpr uint8_t kIirFifos = 0xC0;        // IIR bits 6-7: FIFOs enabled
constexpr uint8_t kLsrThre = 0x20;         // LSR bit 5, THRE
constexpr uint8_t kLsrTemt = 0x40;         // LSR bit 6, TEMT
constexpr uint8_t kMsrDdsr = 0x02;         // MSR bit 1, delta DSR
constexpr uint8_t kMsrDsr = 0x20;          // MSR bit 5, DSR

}  // namespace

std::optional<LineFormat> Uart16550::formatFor(uint16_t divisor, uint8_t lcr) {
  if (divisor == 0) return std::nullopt;
  LineFormat format;
  format.baud = kClockHz / (16u * divisor);
  format.dataBits = static_cast<uint8_t>(5 + (lcr & 0x03));
  if (lcr & kLcrStopBits) {
    format.stopBits = format.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
  }
  if (lcr & kLcrParityOn) {
    const bool even = (lcr & kLcrEvenParity) != 0;
    if (lcr & kLcrStickParity) {
      format.parity = even ? Parity::Space : Parity::Mark;
    } else {
      format.parity = even ? Parity::Even : Parity::Odd;
    }
  }
  return format;
}

uint8_t Uart16550::read(uint8_t offset) {
  switch (offset & 7) {
    case kData:
      return divisorLatch() ? dll_ : 0x00;
    case kIer:
      return divisorLatch() ? dlm_ : ier_;
    case kFcrIir:
      return static_cast<uint8_t>(kIirNoInterrupt | ((fcr_ & kFcrEnable) ? kIirFifos : 0));
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kLsr: {
      if (!device_.readyForByte()) return 0x00;
      return static_cast<uint8_t>(kLsrThre | (device_.lineIdle() ? kLsrTemt : 0));
    }
    case kMsr: {
      const bool dsr = device_.dsr();
      const uint8_t value =
          static_cast<uint8_t>((dsr ? kMsrDsr : 0) | (dsr != lastDsr_ ? kMsrDdsr : 0));
      lastDsr_ = dsr;
      return value;
    }
    default:
      return scratch_;
  }
}

void Uart16550::write(uint8_t offset, uint8_t value) {
  offset &= 7;
  if (isTransmitWrite(offset)) {
    device_.transmit(value);
    return;
  }
  device_.registerWritten(offset, value);
  switch (offset) {
    case kData:
      dll_ = value;
      break;
    case kIer:
      if (divisorLatch()) {
        dlm_ = value;
      } else {
        ier_ = value & kIerMask;
      }
      break;
    case kFcrIir:
      fcr_ = value;
      break;
    case kLcr:
      lcr_ = value;
      if (!divisorLatch()) applyFormat();
      break;
    case kMcr:
      mcr_ = value & kMcrMask;
      device_.setModemLines((value & kMcrDtr) != 0, (value & kMcrRts) != 0);
      break;
    case kScratch:
      scratch_ = value;
      break;
    default:  // LSR and MSR: factory test registers, writes have no use here
      break;
  }
}

void Uart16550::applyFormat() {
  const auto format = formatFor(static_cast<uint16_t>(dlm_ << 8 | dll_), lcr_ & ~kLcrDlab);
  if (!format || format == applied_) return;
  applied_ = format;
  device_.configure(*format);
}

}  // namespace tavo
