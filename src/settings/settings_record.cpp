/*
 * Converts a settings record to and from its fixed 86-byte layout, and measures the file name by
 * its terminating zero. Both directions use the same offsets, so a record that is encoded and
 * decoded again keeps its fields.
 */
#include "settings/settings_record.h"

#include <algorithm>

namespace tavo {

namespace {
// Offsets of the fields in tavo.set.
constexpr size_t kPortAt = 0;         // 2 bytes, little-endian
constexpr size_t kFileNameAt = 2;     // 80 bytes
constexpr size_t kNameLengthAt = 82;  // 1 byte
constexpr size_t kCommandAt = 83;     // 1 byte
constexpr size_t kReservedAt = 84;    // 1 byte
constexpr size_t kEpromTypeAt = 85;   // 1 byte
// The name field must end where the length byte begins (2 + 80 = 82), and the last field must end
// the record (85 + 1 = 86).
static_assert(kFileNameAt + kFileNameField == kNameLengthAt);
static_assert(kEpromTypeAt + 1 == kRecordBytes);
}  // namespace

RecordBytes encodeRecord(const SettingsRecord& record) {
  RecordBytes bytes{};
  bytes[kPortAt] = static_cast<uint8_t>(record.port & 0xFF);
  bytes[kPortAt + 1] = static_cast<uint8_t>(record.port >> 8);
  std::copy(record.fileName.begin(), record.fileName.end(), bytes.begin() + kFileNameAt);
  bytes[kNameLengthAt] = record.nameLength;
  bytes[kCommandAt] = record.command;
  bytes[kReservedAt] = record.reserved;
  bytes[kEpromTypeAt] = record.epromType;
  return bytes;
}

SettingsRecord decodeRecord(std::span<const uint8_t, kRecordBytes> bytes) {
  SettingsRecord record;
  // The low byte comes first: F8 03 gives 0xF8 | 0x0300 = 0x03F8.
  record.port = static_cast<PortField>(bytes[kPortAt] | (bytes[kPortAt + 1] << 8));
  std::copy_n(bytes.begin() + kFileNameAt, kFileNameField, record.fileName.begin());
  record.nameLength = bytes[kNameLengthAt];
  record.command = bytes[kCommandAt];
  record.reserved = bytes[kReservedAt];
  record.epromType = bytes[kEpromTypeAt];
  return record;
}

// The stored nameLength is not consulted. A field without a zero byte gives its full size of 80.
size_t fileNameLength(const SettingsRecord& record) {
  auto end = std::find(record.fileName.begin(), record.fileName.end(), 0);
  return static_cast<size_t>(end - record.fileName.begin());
}

}  // namespace tavo
