/*
 * A sleep is a loop that asks `stop`, reads the counter and waits one slice at most, on the
 * calling thread's timer or, failing that, with Sleep. Each thread has its own timer, so
 * concurrent sleeps do not rearm one another's.
 */
#include "os/win32_time.h"

#include <windows.h>

#include <algorithm>

namespace tavo {

namespace {

constexpr uint64_t kSliceNs = 15'000'000;

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

// One timer per thread, high resolution where the system has them.
HANDLE threadTimer() {
  thread_local HANDLE timer = [] {
    HANDLE t = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
    if (!t) t = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return t;
  }();
  return timer;
}

}  // namespace

uint64_t win32MonotonicNs() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const auto ticks = static_cast<uint64_t>(now.QuadPart);
  // Whole seconds and the rest are scaled apart, since ticks * 1e9 would overflow 64 bits after
  // about 31 minutes at 10 MHz. There, 25,000,001 ticks give 2 s plus 500,000,100 ns.
  return ticks / frequency * 1'000'000'000u + ticks % frequency * 1'000'000'000u / frequency;
}

void win32SleepUntilNs(uint64_t untilNs, const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return;
    const uint64_t now = win32MonotonicNs();
    if (now >= untilNs) return;
    const uint64_t ns = std::min(untilNs - now, kSliceNs);
    HANDLE timer = threadTimer();
    LARGE_INTEGER due{};
    // Rounded up, so 150 ns becomes 2 units; a remainder under 100 ns would otherwise give a due
    // time of 0.
    due.QuadPart = -static_cast<LONGLONG>((ns + 99) / 100);  // relative, in 100 ns units
    if (timer && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      ::WaitForSingleObject(timer, INFINITE);
    } else {
      ::Sleep(static_cast<DWORD>((ns + 999'999) / 1'000'000));
    }
  }
}

}  // namespace tavo
