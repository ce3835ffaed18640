#include "port/pace/line_clock.h"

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

uint64_t LineClock::idleAtNs() const {
  return anchorNs_ + framesNs(framesSinceAnchor_);
}

uint64_t LineClock::nsUntilIdle(uint64_t now) const {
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

uint32_t LineClock::room(uint64_t now) const {
  const uint64_t onWire = framesSinceAnchor_ - framesDone(now);
  const uint64_t queue = queueFrames();
  return onWire >= queue ? 0 : static_cast<uint32_t>(queue - onWire);
}

uint64_t LineClock::nsUntilRoom(uint32_t bytes, uint64_t now) const {
  const uint64_t queue = queueFrames();
  const uint64_t want = std::min<uint64_t>(std::max<uint32_t>(bytes, 1), queue);
  // Room for `want` once no more than queue - want frames are left on the wire.
  if (framesSinceAnchor_ <= queue - want) return 0;
  const uint64_t at = anchorNs_ + framesNs(framesSinceAnchor_ - (queue - want));
  return at > now ? at - now : 0;
}

void LineClock::handed(uint32_t bytes, uint64_t now) {
  if (bytes == 0) return;
  if (idleAtNs() <= now) {
    // An idle line: these bytes start now.
    anchorNs_ = now;
    framesSinceAnchor_ = 0;
  }
  framesSinceAnchor_ += bytes;
}

namespace {
// A rest is at least this long, so that a poll without room never spins.
constexpr uint64_t kMinRestNs = 100'000;
}  // namespace

Pacer::Pacer(Clock& clock) : clock_(clock), line_(clock, kCreditNs, kMinCreditBytes) {
  setFormat(LineFormat{115'200, 8, Parity::None, StopBits::One});
}

void Pacer::setFormat(const LineFormat& format) {
  line_.setFormat(format);
  const uint64_t baud = format.baud == 0 ? 115'200 : format.baud;
  const uint64_t lowWater = kLowWaterNs * 2 * baud / (kNsPerSecond * format.halfBitsPerFrame());
  lowWaterBytes_ = static_cast<uint32_t>(std::clamp<uint64_t>(lowWater, 1, creditBytes() / 2));
  credit_ = 0;
}

bool Pacer::grant(Device& device, uint64_t now) {
  uint32_t held = 0;
  if (!device.held(held)) return false;
  const uint32_t credit = creditBytes();
  auto room = [&](uint64_t at) {
    const uint32_t byDevice = held >= credit ? 0 : credit - held;
    return std::min(byDevice, line_.room(at));
  };
  uint32_t bytes = room(now);
  if (bytes < batchBytes()) {
    // More than the low water is still queued: rest in one go until only it
    // is left, on the wire and in the device, and then take a whole batch.
    const uint64_t byDevice = line_.framesNs(held > lowWaterBytes_ ? held - lowWaterBytes_ : 0);
    const uint64_t ns = std::max({line_.nsUntilRoom(batchBytes(), now), byDevice, kMinRestNs});
    const bool rested = device.rest(now + ns, ns);
    if (device.waitsEnd()) return false;
    // A rest that ran its time ends at its time or later: the room counted
    // there is there at least. One cut short looks at the clock again; the
    // device is asked again only if it held bytes, as nothing was handed over
    // meanwhile.
    const uint64_t at = rested ? now + ns : clock_.nowNs();
    if (held > 0 && !device.held(held)) return false;
    bytes = room(at);
  }
  credit_ = bytes;
  return credit_ > 0;
}

bool Pacer::drain(Device& device, uint64_t now) {
  credit_ = 0;
  for (;;) {
    if (device.waitsEnd()) return false;
    uint32_t held = 0;
    if (!device.held(held)) return false;
    const uint64_t onWire = line_.nsUntilIdle(now);
    if (held == 0 && onWire == 0) break;
    if (held == 0 && onWire <= kLastStretchNs) {
      // The last stretch, by the line clock alone, to the microsecond: a
      // wait on the device would end it tens of microseconds late, and a
      // pause after it would start as late.
      now = line_.idleAtNs();
      clock_.sleepPreciselyUntilNs(now);
      continue;
    }
    const uint64_t early = held == 0 ? onWire - kLastStretchNs : onWire;
    const uint64_t ns = std::max({early, line_.framesNs(held), kMinRestNs});
    if (!device.drainWait(now + ns, ns)) return false;
    now = clock_.nowNs();
  }
  credit_ = creditBytes();
  return true;
}

}  // namespace tavo
