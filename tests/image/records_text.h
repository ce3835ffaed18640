// Intel HEX and S-record lines for tests, checksums computed, so that a test
// writes the records it means and spoils only what it wants spoilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavo::testing {

inline std::string hexDigits(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

// ":LLAAAATT...CC" without a line break.
inline std::string intelLine(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  // Appended piece by piece: a text before a temporary string trips a false
  // overlap warning in GCC 12's optimiser.
  std::string line = ":";
  line += hexDigits(bytes);
  return line;
}

inline std::string intelData(uint16_t address, const std::vector<uint8_t>& data) {
  return intelLine(0x00, address, data);
}
inline std::string intelEnd() {
  return ":00000001FF";
}
// Type 02 (segment << 4) or 04 (upper 16 bits of a linear address).
inline std::string intelBase(uint8_t type, uint16_t value) {
  return intelLine(type, 0, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

// "Sn" with the count, an address of the type's length, the data and the checksum.
inline std::string sLine(char type, uint64_t address, const std::vector<uint8_t>& data) {
  const size_t addressBytes = (type == '2' || type == '6' || type == '8') ? 3
                              : (type == '3' || type == '7')              ? 4
                                                                          : 2;
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(addressBytes + data.size() + 1)};
  for (size_t i = addressBytes; i-- > 0;) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<uint8_t>(~sum));
  std::string line = "S";
  line += type;
  line += hexDigits(bytes);
  return line;
}

// Lines joined, each ended with `end`.
inline std::string recordFile(const std::vector<std::string>& lines,
                              const std::string& end = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// `count` bytes that tell their own offset apart from any fill.
inline std::vector<uint8_t> counting(size_t count, uint8_t from = 1) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(from + i * 7);
  return bytes;
}

}  // namespace tavo::testing
