// SHA-256 (FIPS 180-4), for the image's digest in the run's result: a
// script compares it with the digest of the file it built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavo {

class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> bytes);
  // The digest of everything given; the object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void block(const uint8_t* bytes);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};
  size_t pendingBytes_ = 0;
  uint64_t totalBytes_ = 0;
};

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

// Two lowercase hex digits per byte.
std::string hexText(std::span<const uint8_t> bytes);

}  // namespace tavo
