// The settings record: what tavo.set remembers of the last download, and the
// run's current settings. Also the small shared types that its fields hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavo {

// 0 when no type is defined, else 1 (2716) to 7 (27010 / 27101). A damaged
// settings file can hold anything up to 255.
using EpromType = uint8_t;
inline constexpr EpromType kLastEpromType = 7;
inline constexpr bool isKnownEpromType(EpromType type) {
  return type >= 1 && type <= kLastEpromType;
}

// Names the serial port: UART register r lies at field OR (8 + r).
using PortField = uint16_t;
inline constexpr PortField kCom1 = 0x3F0;
inline constexpr PortField kCom2 = 0x2F0;
inline constexpr PortField kCom3 = 0x3E0;
inline constexpr PortField kCom4 = 0x2E0;

enum CommandCode : uint8_t {
  kDownload = 0,
  kResetPulse = 1,     // /R
  kDisableTarget = 2,  // /D
  kEnableTarget = 3,   // /E
  kClearEmulator = 4,  // /F
  kHelp = 5,           // /? and /H
};

inline constexpr size_t kFileNameField = 80;

struct SettingsRecord {
  PortField port = 0;
  std::array<uint8_t, kFileNameField> fileName{};
  uint8_t nameLength = 0;  // 0 to 80 when typed; a damaged file may hold more
  uint8_t command = 0;     // CommandCode of the run; never taken from the file
  uint8_t reserved = 0;    // no meaning here; carried from the file read to the file written
  EpromType epromType = 0;
};

// The file form: the record's fields one after the other, port little-endian.
inline constexpr size_t kRecordBytes = 86;
using RecordBytes = std::array<uint8_t, kRecordBytes>;

RecordBytes encodeRecord(const SettingsRecord& record);
SettingsRecord decodeRecord(std::span<const uint8_t, kRecordBytes> bytes);

// The file name as the host gets it: up to the first zero byte, never beyond
// the 80-byte field.
size_t fileNameLength(const SettingsRecord& record);

}  // namespace tavo
