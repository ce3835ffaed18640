// What tests of repeated downloads look at: the settings file a download
// leaves, and how many downloads a simulator's report shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/json.h"

namespace tavo::testing {

// tavo.set as a completed download leaves it: port little-endian, the name
// in its 80-byte field, its length, command 0, reserved 0, the type.
inline std::vector<uint8_t> savedSettings(uint16_t port, const std::string& name, uint8_t type) {
  // Byte by byte: GCC 12 at -O2 sees a false overrun in an insert after the port.
  std::vector<uint8_t> bytes;
  bytes.reserve(86);
  bytes.push_back(static_cast<uint8_t>(port & 0xFF));
  bytes.push_back(static_cast<uint8_t>(port >> 8));
  for (const char c : name) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(82, 0x00);
  bytes.insert(bytes.end(), {static_cast<uint8_t>(name.size()), 0x00, 0x00, type});
  return bytes;
}

// Every download begins with the pair 0x02 (target held in reset).
inline size_t downloadsIn(const Json& report) {
  size_t downloads = 0;
  for (const Json& event : report["events"].array) {
    if (event["kind"].string == "pair" && event["code"].integer() == 2) ++downloads;
  }
  return downloads;
}

}  // namespace tavo::testing
