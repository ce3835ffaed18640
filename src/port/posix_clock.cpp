// The monotonic clock on POSIX, on the program's one time source
// (host/posix_time.h).
#include "host/posix_time.h"
#include "port/clock.h"

namespace tavo {

namespace {

// How long before the time a precise sleep stops sleeping and starts to
// watch the clock: a little more than the usual lateness of a wake-up (the
// scheduler's latency, and the timer slack where the host leaves it).
constexpr uint64_t kWatchNs = 100'000;

}  // namespace

MonotonicClock::MonotonicClock() : origin_(posixMonotonicNs()) {}

uint64_t MonotonicClock::nowNs() {
  return posixMonotonicNs() - origin_;
}

void MonotonicClock::sleepUntilNs(uint64_t ns) {
  posixSleepUntilNs(origin_ + ns);
}

void MonotonicClock::sleepPreciselyUntilNs(uint64_t ns) {
  const uint64_t until = origin_ + ns;
  const uint64_t now = posixMonotonicNs();
  if (now >= until) return;
  if (until - now > kWatchNs) posixSleepUntilNs(until - kWatchNs);
  while (posixMonotonicNs() < until) {
  }
}

}  // namespace tavo
