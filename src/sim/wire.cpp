#include "sim/wire.h"

namespace tavo {

uint64_t Wire::framePs(uint32_t baud, uint32_t halfBitsPerFrame) {
  if (baud == 0) return 1;
  return (halfBitsPerFrame * 500'000'000'000ull + baud / 2) / baud;
}

void Wire::place(size_t first, uint64_t count, uint64_t now) {
  if (count == 0) return;
  uint64_t start = now;
  if (!placed_) {
    firstStartPs_ = start;
    placed_ = true;
  } else if (start <= endPs_) {
    start = endPs_;
  } else {
    const uint64_t idle = start - endPs_;
    idlePs_ += idle;
    // Compared as reported: the clock's nanoseconds against the wire's
    // picoseconds must not make a pause of exactly 1 ms a gap.
    if (keepGaps_ && roundedUs(idle) > kGapUs) gaps_.emplace_back(first, idle);
  }
  endPs_ = start + count * framePs_;
}

uint64_t Wire::linePs(uint64_t behind) const {
  if (!placed_ && behind == 0) return 0;
  return endPs_ + behind * framePs_ - firstStartPs_;
}

}  // namespace tavo
