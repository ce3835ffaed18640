// The monotonic clock on POSIX, on the program's one time source
// (os/posix_time.h).
#include <cstdint>

#include "os/posix_time.h"
#include "port/pace/clock.h"

namespace tavo {

MonotonicClock::MonotonicClock() : origin_(posixMonotonicNs()) {}

uint64_t MonotonicClock::nowNs() {
  return posixMonotonicNs() - origin_;
}

void MonotonicClock::sleepUntilNs(uint64_t ns) {
  posixSleepUntilNs(origin_ + ns);
}

void MonotonicClock::sleepPreciselyUntilNs(uint64_t ns) {
  // Shortly before the time, by the wake-ups' lateness; the clock is watched
  // for the rest.
  const uint64_t until = origin_ + ns;
  posixSleepNearlyUntilNs(until);
  while (posixMonotonicNs() < until) {
  }
}

}  // namespace tavo
