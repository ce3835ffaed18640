// Time on POSIX: the one monotonic time source of the program (the clock of
// the wire, the network's deadlines, the host's pauses and waits), and
// sleeps to an absolute time on it that a signal does not cut short unless
// asked.
#pragma once

#include <cstdint>
#include <functional>

namespace tavo {

// Nanoseconds on CLOCK_MONOTONIC.
uint64_t posixMonotonicNs();
// Returns at `untilNs` (posixMonotonicNs's time) or later. A signal that
// interrupts the sleep resumes it towards the same time, unless `stop`, when
// given, says so then: false when it ended early that way.
bool posixSleepUntilNs(uint64_t untilNs, const std::function<bool()>& stop = {});
// The first half of a wait that must end on time (a pause on the wire, the
// end of a drain): sleeps until shortly before `untilNs`, by as much as this
// process's wake-ups have lately come late, and leaves the rest, which the
// caller watches on the clock. Returns at once when that is already near;
// false when `stop` ended the sleep early.
bool posixSleepNearlyUntilNs(uint64_t untilNs, const std::function<bool()>& stop = {});

}  // namespace tavo
