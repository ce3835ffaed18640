// The frames of the emulator protocol, one way only: a command pair (code and
// its complement), a data packet (256 bytes and their 8-bit sum), and a block
// (pair 0x09 and four packets: 1 KB of one load-buffer bank).
#pragma once

#include <array>
#include <cstdint>

#include "link/serial_line.h"

namespace tavo {

// Codes on the wire.
enum EmulatorCode : uint8_t {
  kCodeResetPulse = 0x01,
  kCodeDisableTarget = 0x02,  // also the first pair of every download
  kCodeStartLoad = 0x03,
  kCodeEndLoad = 0x04,
  kCodeEnableTarget = 0x05,  // also the last pair of every download
  kCodeTwoBank = 0x06,
  kCodeNextBank = 0x07,
  kCodeClearEmulator = 0x08,
  kCodeBlock = 0x09,
  kCodeTwoBankSize = 0x40,
};

inline constexpr size_t kPacketBytes = 256;
inline constexpr size_t kBlockBytes = 1024;
using Bank = std::array<uint8_t, 65536>;

class EmulatorLink {
 public:
  explicit EmulatorLink(SerialLine& line) : line_(line) {}

  bool sendPair(uint8_t code);
  uint16_t sendPacket(const Bank& bank, uint16_t offset);
  // Sends the block at `offset` (a multiple of 1,024); the next offset, wrapping at 64 KB.
  // Without a valid port nothing is sent and the offset stays.
  uint16_t sendBlock(const Bank& bank, uint16_t offset);
  // Sets up the line and sends the pair of a stand-alone command (1 to 4).
  LinkResult sendCommand(uint8_t command);

  SerialLine& line() { return line_; }

 private:
  SerialLine& line_;
};

}  // namespace tavo
