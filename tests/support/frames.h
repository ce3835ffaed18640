// The emulator's frames as the tests build them, from the protocol's rules:
// a pair is a code and its complement; a block is the block pair and four
// packets of 256 bytes, each followed by the sum of its bytes modulo 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavo::testing {

inline constexpr uint8_t kBlockCode = 0x09;

inline void addPair(std::vector<uint8_t>& stream, uint8_t code) {
  stream.push_back(code);
  stream.push_back(static_cast<uint8_t>(code ^ 0xFF));
}

// A block frame carrying the 1,024 bytes at data.
inline void addBlock(std::vector<uint8_t>& stream, const uint8_t* data) {
  addPair(stream, kBlockCode);
  for (size_t packet = 0; packet < 4; ++packet) {
    uint8_t sum = 0;
    for (size_t i = 0; i < 256; ++i) {
      const uint8_t b = data[packet * 256 + i];
      stream.push_back(b);
      sum = static_cast<uint8_t>(sum + b);
    }
    stream.push_back(sum);
  }
}

}  // namespace tavo::testing
