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

#include "port/clock.h"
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

  // How many bytes may be handed over now.
  uint32_t room();
  // Nanoseconds from now until `bytes` bytes of room are free (0: now).
  uint64_t nsUntilRoom(uint32_t bytes);
  // Notes bytes handed over now.
  void handed(uint32_t bytes);

  // When the last byte handed over has left the far UART, on the clock's time.
  uint64_t idleAtNs();
  // Nanoseconds from now until then (0 when the line is idle).
  uint64_t nsUntilIdle();
  bool idle() { return nsUntilIdle() == 0; }

  // Line time of n frames, in nanoseconds.
  uint64_t framesNs(uint64_t frames) const;
  // The queue as a count of frames.
  uint32_t queueFrames() const;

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

}  // namespace tavo
