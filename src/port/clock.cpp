#include "port/clock.h"

#include <time.h>

namespace tavo {

namespace {

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

MonotonicClock::MonotonicClock() : origin_(monotonicNs()) {}

uint64_t MonotonicClock::nowNs() {
  return monotonicNs() - origin_;
}

void MonotonicClock::sleepUntilNs(uint64_t ns) {
  const uint64_t until = origin_ + ns;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(until / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(until % 1'000'000'000u);
  // An interrupted sleep returns early; callers look at the time again.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

}  // namespace tavo
