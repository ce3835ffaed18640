#include "host/posix_time.h"

#include <time.h>

#include <cerrno>

namespace tavo {

uint64_t posixMonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool posixSleepUntilNs(uint64_t untilNs, const std::function<bool()>& stop) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(untilNs / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(untilNs % 1'000'000'000u);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    if (stop && stop()) return false;
  }
  return true;
}

}  // namespace tavo
