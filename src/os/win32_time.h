// Time on Windows: the performance counter, and sleeps on a waitable timer
// that end at the time asked or later, never before. A plain Sleep or a
// timer alone may wake early by a fraction of the system tick, so every
// sleep checks the counter again and sleeps on for what is left.
#pragma once

#include <cstdint>
#include <functional>

namespace tavo {

// Nanoseconds on the performance counter since an arbitrary origin.
uint64_t win32MonotonicNs();
// Returns at `untilNs` (win32MonotonicNs's time) or later; `stop`, when
// given, is asked between slices of at most 15 ms and ends the sleep early.
void win32SleepUntilNs(uint64_t untilNs, const std::function<bool()>& stop = {});

}  // namespace tavo
