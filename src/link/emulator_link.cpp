#include "link/emulator_link.h"

#include "settings/settings_record.h"

namespace tavo {

namespace {
// The code that each stand-alone command sends, by CommandCode.
constexpr std::array<uint8_t, 5> kCommandCode = {
    0,                   // a download sends no stand-alone command
    kCodeResetPulse,     // /R
    kCodeDisableTarget,  // /D
    kCodeEnableTarget,   // /E
    kCodeClearEmulator,  // /F
};
constexpr uint8_t kComplement = 0xFF;
}  // namespace

bool EmulatorLink::sendPair(uint8_t code) {
  if (!line_.sendByte(code)) return false;
  return line_.sendByte(static_cast<uint8_t>(code ^ kComplement));
}

uint16_t EmulatorLink::sendPacket(const Bank& bank, uint16_t offset) {
  uint8_t sum = 0;
  for (size_t i = 0; i < kPacketBytes; ++i) {
    const uint8_t byte = bank[static_cast<uint16_t>(offset + i)];
    sum = static_cast<uint8_t>(sum + byte);
    line_.transmitByte(byte);
  }
  line_.transmitByte(sum);
  return static_cast<uint16_t>(offset + kPacketBytes);
}

uint16_t EmulatorLink::sendBlock(const Bank& bank, uint16_t offset) {
  // No port: nothing is sent, and the packets are not written blind.
  if (!sendPair(kCodeBlock)) return offset;
  for (size_t packet = 0; packet < kBlockBytes / kPacketBytes; ++packet) {
    offset = sendPacket(bank, offset);
  }
  return offset;
}

LinkResult EmulatorLink::sendCommand(uint8_t command) {
  if (!line_.initLine()) return LinkResult::InvalidPort;
  const uint8_t code = command < kCommandCode.size() ? kCommandCode[command] : 0;
  if (code == 0) return LinkResult::InvalidPort;
  if (!sendPair(code)) return LinkResult::InvalidPort;
  return line_.finishSending();
}

}  // namespace tavo
