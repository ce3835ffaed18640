// The simulated wire, in picoseconds: bytes go on it back to back, one frame
// time each, starting when they are placed or, while the bytes before them
// are still on it, when those have left. The idle stretches between are
// counted; those longer than a millisecond are the report's gaps, kept only
// where a report is to show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavo {

inline constexpr uint64_t kPsPerUs = 1'000'000;
// Idle stretches longer than this are gaps.
inline constexpr uint64_t kGapUs = 1'000;

// Picoseconds as the report shows them: the nearest microsecond.
inline uint64_t roundedUs(uint64_t ps) {
  return (ps + kPsPerUs / 2) / kPsPerUs;
}

class Wire {
 public:
  // One frame's time at a rate: half bits x 10^12 / (2 x baud), rounded.
  static uint64_t framePs(uint32_t baud, uint32_t halfBitsPerFrame);

  void setFramePs(uint64_t ps) { framePs_ = ps == 0 ? 1 : ps; }
  // Without a report to show them the gaps are counted in the idle time
  // only, so that a line kept for many loads does not grow.
  void keepGaps(bool keep) { keepGaps_ = keep; }
  uint64_t framePs() const { return framePs_; }

  // Puts `count` bytes on the wire at `nowPs`; `first` is the stream index
  // of the first of them.
  void place(size_t first, uint64_t count, uint64_t nowPs);
  // When the last byte placed has left.
  uint64_t endPs() const { return endPs_; }
  // From the start of the first byte placed to the end of the last and of
  // `behind` more frames back to back after it; 0 when nothing was placed.
  uint64_t linePs(uint64_t behind) const;
  uint64_t idlePs() const { return idlePs_; }
  // Each gap: the stream index of the byte after it, and its picoseconds.
  const std::vector<std::pair<uint64_t, uint64_t>>& gaps() const { return gaps_; }
  // The memory the gaps take.
  size_t historyBytes() const { return gaps_.capacity() * sizeof(gaps_[0]); }

 private:
  uint64_t framePs_ = 1;
  bool placed_ = false;
  bool keepGaps_ = true;
  uint64_t firstStartPs_ = 0;
  uint64_t endPs_ = 0;
  uint64_t idlePs_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> gaps_;
};

}  // namespace tavo
