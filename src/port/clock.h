// Time for the simulated wire: a real monotonic clock, and a manual one whose
// virtual time only moves when a test advances it or something sleeps on it.
#pragma once

#include <cstdint>

namespace tavo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the clock was made.
  virtual uint64_t nowNs() = 0;
  // Returns at the time given or later; may return early on a signal.
  virtual void sleepUntilNs(uint64_t ns) = 0;
};

class MonotonicClock : public Clock {
 public:
  MonotonicClock();
  uint64_t nowNs() override;
  void sleepUntilNs(uint64_t ns) override;

 private:
  uint64_t origin_;  // CLOCK_MONOTONIC at construction
};

class ManualClock : public Clock {
 public:
  uint64_t nowNs() override { return now_; }
  // A sleep on virtual time is over at once: the clock moves to its end.
  void sleepUntilNs(uint64_t ns) override {
    if (ns > now_) now_ = ns;
  }
  void advanceNs(uint64_t ns) { now_ += ns; }
  void advanceMicroseconds(uint64_t us) { now_ += us * 1000; }

 private:
  uint64_t now_ = 0;
};

}  // namespace tavo
