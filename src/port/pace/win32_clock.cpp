// The monotonic clock on Windows: the performance counter, sleeps on a
// waitable timer that never end early (os/win32_time.h).
#include <cstdint>

#include "os/win32_time.h"
#include "port/pace/clock.h"

namespace tavo {

namespace {

// How long before the time a precise sleep stops sleeping and starts to
// watch the counter: more than a timer's usual lateness on Windows.
constexpr uint64_t kWatchNs = 1'000'000;

}  // namespace

MonotonicClock::MonotonicClock() : origin_(win32MonotonicNs()) {}

uint64_t MonotonicClock::nowNs() {
  return win32MonotonicNs() - origin_;
}

void MonotonicClock::sleepUntilNs(uint64_t ns) {
  win32SleepUntilNs(origin_ + ns);
}

void MonotonicClock::sleepPreciselyUntilNs(uint64_t ns) {
  const uint64_t until = origin_ + ns;
  const uint64_t now = win32MonotonicNs();
  if (now >= until) return;
  if (until - now > kWatchNs) win32SleepUntilNs(until - kWatchNs);
  while (win32MonotonicNs() < until) {
  }
}

}  // namespace tavo
