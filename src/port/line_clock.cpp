#include "port/line_clock.h"

#include <algorithm>

namespace tavo {

namespace {
constexpr uint64_t kNsPerSecond = 1'000'000'000;
}

LineClock::LineClock(Clock& clock, uint64_t queueNs, uint32_t minQueueBytes)
    : clock_(clock), queueNs_(queueNs), minQueueBytes_(std::max<uint32_t>(1, minQueueBytes)) {
  anchorNs_ = clock_.nowNs();
}

void LineClock::setFormat(const LineFormat& format) {
  setRate(format.baud, format.halfBitsPerFrame());
}

void LineClock::setRate(uint32_t baud, uint32_t halfBitsPerFrame) {
  if (baud == 0 || halfBitsPerFrame == 0) return;
  const uint64_t busyUntil = idleAtNs();
  baud_ = baud;
  halfBitsPerFrame_ = halfBitsPerFrame;
  // What is on the wire keeps its end; the next frame starts there.
  anchorNs_ = busyUntil;
  framesSinceAnchor_ = 0;
}

uint64_t LineClock::framesNs(uint64_t frames) const {
  // Exact to the nanosecond: frames x half bits / (2 x baud) seconds, rounded up.
  const uint64_t halfBits = frames * halfBitsPerFrame_;
  const uint64_t perSecond = 2ull * baud_;
  return halfBits / perSecond * kNsPerSecond +
         (halfBits % perSecond * kNsPerSecond + perSecond - 1) / perSecond;
}

uint32_t LineClock::queueFrames() const {
  const uint64_t frames = queueNs_ * 2ull * baud_ / (kNsPerSecond * halfBitsPerFrame_);
  return static_cast<uint32_t>(std::max<uint64_t>(frames, minQueueBytes_));
}

uint64_t LineClock::idleAtNs() {
  return anchorNs_ + framesNs(framesSinceAnchor_);
}

uint64_t LineClock::nsUntilIdle() {
  const uint64_t now = clock_.nowNs();
  const uint64_t end = idleAtNs();
  return end > now ? end - now : 0;
}

uint64_t LineClock::framesDone(uint64_t now) const {
  if (now <= anchorNs_) return 0;
  // The frames whose end, framesNs(j) after the anchor, is not later than now.
  const uint64_t done =
      (now - anchorNs_) * 2ull * baud_ / (kNsPerSecond * uint64_t{halfBitsPerFrame_});
  return std::min(done, framesSinceAnchor_);
}

uint32_t LineClock::room() {
  const uint64_t onWire = framesSinceAnchor_ - framesDone(clock_.nowNs());
  const uint64_t queue = queueFrames();
  return onWire >= queue ? 0 : static_cast<uint32_t>(queue - onWire);
}

uint64_t LineClock::nsUntilRoom(uint32_t bytes) {
  const uint64_t queue = queueFrames();
  const uint64_t want = std::min<uint64_t>(std::max<uint32_t>(bytes, 1), queue);
  // Room for `want` once no more than queue - want frames are left on the wire.
  if (framesSinceAnchor_ <= queue - want) return 0;
  const uint64_t at = anchorNs_ + framesNs(framesSinceAnchor_ - (queue - want));
  const uint64_t now = clock_.nowNs();
  return at > now ? at - now : 0;
}

void LineClock::handed(uint32_t bytes) {
  if (bytes == 0) return;
  const uint64_t now = clock_.nowNs();
  if (idleAtNs() <= now) {
    // An idle line: these bytes start now.
    anchorNs_ = now;
    framesSinceAnchor_ = 0;
  }
  framesSinceAnchor_ += bytes;
}

}  // namespace tavo
