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
  // Returns at the time given or later, late by the system's wake-up latency
  // (tens of microseconds, more on a loaded machine). A signal does not end
  // it early, so on return the time given has passed.
  virtual void sleepUntilNs(uint64_t ns) = 0;
  // Like sleepUntilNs, but returns within a few microseconds of the time
  // given: for the end of a wait that another wait follows, where lateness
  // would add up on the wire.
  virtual void sleepPreciselyUntilNs(uint64_t ns) { sleepUntilNs(ns); }
};

class MonotonicClock : public Clock {
 public:
  MonotonicClock();
  uint64_t nowNs() override;
  void sleepUntilNs(uint64_t ns) override;
  // Sleeps to shortly before the time and watches the clock for the rest.
  void sleepPreciselyUntilNs(uint64_t ns) override;

 private:
  uint64_t origin_;  // the platform's monotonic clock at construction
};

class ManualClock : public Clock {
 public:
  uint64_t nowNs() override {
    ++reads_;
    return now_;
  }
  // A sleep on virtual time is over at once: the clock moves to its end.
  void sleepUntilNs(uint64_t ns) override {
    ++sleeps_;
    if (ns > now_) now_ = ns;
  }
  void advanceNs(uint64_t ns) { now_ += ns; }
  void advanceMicroseconds(uint64_t us) { now_ += us * 1000; }

  // How often the time was read and how often something slept on it: what
  // the clock and the wake-ups of a real one would cost.
  uint64_t reads() const { return reads_; }
  uint64_t sleeps() const { return sleeps_; }

 private:
  uint64_t now_ = 0;
  uint64_t reads_ = 0;
  uint64_t sleeps_ = 0;
};

}  // namespace tavo
