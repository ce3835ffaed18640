#include <time.h>

#include <cerrno>

#include "port/clock.h"

namespace tavo {

namespace {

// How long before the time a precise sleep stops sleeping and starts to
// watch the clock: a little more than the usual lateness of a wake-up (the
// scheduler's latency, and the timer slack where the host leaves it).
constexpr uint64_t kWatchNs = 100'000;

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUntilMonotonicNs(uint64_t until) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(until / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(until % 1'000'000'000u);
  // An absolute deadline: a sleep that a signal handler interrupted resumes
  // towards the same time.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

MonotonicClock::MonotonicClock() : origin_(monotonicNs()) {}

uint64_t MonotonicClock::nowNs() {
  return monotonicNs() - origin_;
}

void MonotonicClock::sleepUntilNs(uint64_t ns) {
  sleepUntilMonotonicNs(origin_ + ns);
}

void MonotonicClock::sleepPreciselyUntilNs(uint64_t ns) {
  const uint64_t until = origin_ + ns;
  const uint64_t now = monotonicNs();
  if (now >= until) return;
  if (until - now > kWatchNs) sleepUntilMonotonicNs(until - kWatchNs);
  while (monotonicNs() < until) {
  }
}

}  // namespace tavo
