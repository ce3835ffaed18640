#include "os/posix_time.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace tavo {

namespace {

// How late a sleep's wake-up comes varies with the machine: tens of
// microseconds where other work keeps the processors awake, 100 to 200 on
// an idle virtual machine, whose halted processor the host must wake first.
// Every sleep here notes its lateness; the largest seen, forgotten by an
// eighth at each later wake-up (so that a moment's load does not keep it up
// for the whole run), and a guard make the margin by which a wait that must
// end on time wakes early, to watch the clock for the rest. Watching costs
// processor time, so the margin is no larger than the wake-ups ask.
constexpr uint64_t kFirstLateNs = 120'000;  // before any wake-up was seen: an idle machine
constexpr uint64_t kGuardNs = 30'000;
// A wake-up later than this is the load's (the processor was busy), which
// watching the clock longer would not mend.
constexpr uint64_t kMostLateNs = 250'000;
std::atomic<uint64_t> lateNs{kFirstLateNs};

void noteWakeUp(uint64_t wantedNs) {
  const uint64_t now = posixMonotonicNs();
  const uint64_t late = std::min(now > wantedNs ? now - wantedNs : 0, kMostLateNs);
  const uint64_t seen = lateNs.load(std::memory_order_relaxed);
  lateNs.store(std::max(late, seen - seen / 8), std::memory_order_relaxed);
}

}  // namespace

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
  noteWakeUp(untilNs);
  return true;
}

bool posixSleepNearlyUntilNs(uint64_t untilNs, const std::function<bool()>& stop) {
  const uint64_t margin = lateNs.load(std::memory_order_relaxed) + kGuardNs;
  const uint64_t now = posixMonotonicNs();
  if (untilNs <= now || untilNs - now <= margin) return true;
  return posixSleepUntilNs(untilNs - margin, stop);
}

}  // namespace tavo
