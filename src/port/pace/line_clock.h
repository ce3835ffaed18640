// The far end's view of the line: where the last byte handed over stands on
// the wire, reckoned from the programmed rate alone.
//
// A device's own queue says little about the wire: a pseudo-terminal's reads
// 0 however far its reader lags, a USB adapter holds hundreds of bytes that
// no count shows, a relay holds more. So a sender hands bytes over no faster
// than the line clock lets them leave, at most `queue` of line time ahead,
// and waits on this clock, not on the queue, before a pause, so that the
// pause falls on the wire where the sequence puts it.
//
// A byte handed over while the line is idle starts at once; one handed over
// while earlier bytes are still on the wire starts when they have left.
#pragma once

#include <cstdint>

#include "port/pace/clock.h"
#include "port/serial_device.h"

namespace tavo {

class LineClock {
 public:
  // queueNs: how far ahead of the wire the bytes handed over may run; at
  // least `minQueueBytes` frames however slow the line.
  LineClock(Clock& clock, uint64_t queueNs, uint32_t minQueueBytes = 1);

  // The rate and frame of the line; bytes handed over before keep their times.
  void setFormat(const LineFormat& format);
  void setRate(uint32_t baud, uint32_t halfBitsPerFrame);

  // How many bytes may be handed over now (nowNs: the clock's time, read
  // by the caller, so that a batch costs one read of the clock).
  uint32_t room() { return room(clock_.nowNs()); }
  uint32_t room(uint64_t nowNs) const;
  // Nanoseconds from now until `bytes` bytes of room are free (0: now).
  uint64_t nsUntilRoom(uint32_t bytes) { return nsUntilRoom(bytes, clock_.nowNs()); }
  uint64_t nsUntilRoom(uint32_t bytes, uint64_t nowNs) const;
  // Notes bytes handed over now.
  void handed(uint32_t bytes) { handed(bytes, clock_.nowNs()); }
  void handed(uint32_t bytes, uint64_t nowNs);

  // When the last byte handed over has left the far UART, on the clock's time.
  uint64_t idleAtNs() const;
  // Nanoseconds from now until then (0 when the line is idle).
  uint64_t nsUntilIdle() { return nsUntilIdle(clock_.nowNs()); }
  uint64_t nsUntilIdle(uint64_t nowNs) const;
  bool idle() { return nsUntilIdle() == 0; }

  // Line time of n frames, in nanoseconds.
  uint64_t framesNs(uint64_t frames) const;
  // The queue as a count of frames.
  uint32_t queueFrames() const;

  Clock& clock() { return clock_; }

 private:
  // Frames after the anchor that have left by `now`.
  uint64_t framesDone(uint64_t now) const;

  Clock& clock_;
  uint64_t queueNs_;
  uint32_t minQueueBytes_;
  uint32_t baud_ = 115'200;
  uint32_t halfBitsPerFrame_ = 20;  // 8N1
  // The wire is busy from anchorNs_ for framesSinceAnchor_ frames; the
  // anchor moves whenever the line was idle or the rate changes, so times
  // are never rounded byte by byte.
  uint64_t anchorNs_ = 0;
  uint64_t framesSinceAnchor_ = 0;
};

// How every device hands bytes to its line: on credit, in batches, with
// one wake-up per batch. The figures, for every line:
//   low water  3 ms  left on the wire when the sender is woken to refill: it
//                    covers a wake-up a millisecond or two late on a busy
//                    machine, and a USB adapter's 1 ms frames
//   batch     23 ms  taken per wake-up: under 50 wake-ups a second of line,
//                    with room for the run's other few (pauses, the disk)
//   credit    26 ms  low water and batch: the most that is ever handed over
//                    ahead of the wire, so the progress line and a Ctrl-C
//                    stay within 26 ms of it
//   last      1 ms   a drain's last stretch, on the clock alone, which
//   stretch          sleeps to shortly before its end (as early as its
//                    wake-ups come late) and watches the rest, so that a
//                    pause after it starts on the wire to the microsecond;
//                    a wait on the device could wake too late for that
// A poll with a batch of room takes all the room as its credit; one with less
// rests once, until only the low water is left, and then takes it. Bytes on
// credit are counted without asking the clock or the device again.
class Pacer {
 public:
  static constexpr uint64_t kLowWaterNs = 3'000'000;
  static constexpr uint64_t kBatchNs = 23'000'000;
  static constexpr uint64_t kCreditNs = kLowWaterNs + kBatchNs;
  static constexpr uint64_t kLastStretchNs = 1'000'000;
  // However slow the line: a byte left queued, and a byte per batch.
  static constexpr uint32_t kMinCreditBytes = 2;

  // What the pacer asks of the device it paces.
  class Device {
   public:
    // Rests until the clock's time `untilNs`, `ns` from now; false when it
    // ended early (a signal, or the device's own limit on a wait).
    virtual bool rest(uint64_t untilNs, uint64_t ns) = 0;
    // Waits up to `ns` while a drain waits for the line; false when the line
    // was lost meanwhile.
    virtual bool drainWait(uint64_t untilNs, uint64_t ns) {
      rest(untilNs, ns);
      return true;
    }
    // The bytes handed over that the device holds by its own count (a
    // kernel's output queue); false when the device failed.
    virtual bool held(uint32_t& bytes) {
      bytes = 0;
      return true;
    }
    // True once waits must end: the run is being stopped or the line is gone.
    virtual bool waitsEnd() { return false; }

   protected:
    ~Device() = default;
  };

  explicit Pacer(Clock& clock);

  // The rate and frame of the line; drops the credit, which was in old frames.
  void setFormat(const LineFormat& format);

  // Bytes that may still be taken on the credit granted.
  uint32_t credit() const { return credit_; }
  // One byte taken on credit.
  void took() {
    if (credit_ > 0) --credit_;
  }
  void dropCredit() { credit_ = 0; }
  // Grants a credit, as a poll without one asks; nowNs is the clock's time,
  // read just before. False when no byte may be taken yet.
  bool grant(Device& device, uint64_t nowNs);
  bool grant(Device& device) { return grant(device, clock_.nowNs()); }

  // Bytes handed to the device, at the clock's time given.
  void handed(uint32_t bytes, uint64_t nowNs) { line_.handed(bytes, nowNs); }
  void handed(uint32_t bytes) { line_.handed(bytes); }

  // Returns when the last byte has left the wire by the line clock and the
  // device's own count, its last stretch to the microsecond; then the whole
  // credit is there. False when the device failed or waits ended.
  bool drain(Device& device, uint64_t nowNs);
  bool drain(Device& device) { return drain(device, clock_.nowNs()); }

  uint32_t creditBytes() const { return line_.queueFrames(); }
  uint32_t lowWaterBytes() const { return lowWaterBytes_; }
  uint32_t batchBytes() const { return creditBytes() - lowWaterBytes_; }
  LineClock& line() { return line_; }
  const LineClock& line() const { return line_; }

 private:
  Clock& clock_;
  LineClock line_;
  uint32_t lowWaterBytes_ = 0;
  uint32_t credit_ = 0;
};

}  // namespace tavo
