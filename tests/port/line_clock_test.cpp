// The line clock on virtual time: exact nanoseconds, no machine load.
#include "port/line_clock.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kFrameNs = 86'806;  // one 8N1 frame at 115,200 baud, rounded up

TEST(LineClock, AnIdleLineTakesAQueueAndFramesLeaveAtTheLineRate) {
  ManualClock clock;
  LineClock line(clock, 3 * kMs);
  EXPECT_EQ(line.queueFrames(), 34u);  // 3 ms of 86.8 us frames
  EXPECT_EQ(line.room(), 34u);
  EXPECT_TRUE(line.idle());
  line.handed(34);
  EXPECT_EQ(line.room(), 0u);
  EXPECT_EQ(line.idleAtNs(), line.framesNs(34));
  EXPECT_EQ(line.framesNs(1), kFrameNs);
  EXPECT_EQ(line.framesNs(11'520), 1'000 * kMs);  // a second of bytes is a second, exactly
  // A frame has left: room for one.
  clock.advanceNs(kFrameNs);
  EXPECT_EQ(line.room(), 1u);
  // Part of a frame leaving frees nothing: the frame on the wire counts whole.
  clock.advanceNs(kFrameNs / 2);
  EXPECT_EQ(line.room(), 1u);
  clock.sleepUntilNs(line.idleAtNs());
  EXPECT_TRUE(line.idle());
  EXPECT_EQ(line.room(), 34u);
}

TEST(LineClock, BytesHandedAheadQueueBehindThoseOnTheWire) {
  ManualClock clock;
  LineClock line(clock, 3 * kMs);
  // A sender that takes all the room it is given, however often it looks,
  // never runs more than the queue ahead of the wire, and the wire carries
  // the bytes back to back: n bytes take n frames from the first.
  uint64_t handed = 0;
  while (handed < 10'000) {
    const uint32_t room = line.room();
    line.handed(room);
    handed += room;
    EXPECT_LE(line.nsUntilIdle(), 3 * kMs);
    clock.advanceNs(handed * 7919 % 2'000'000 + 1);  // up to 2 ms between looks
  }
  EXPECT_EQ(line.idleAtNs(), line.framesNs(handed));
}

TEST(LineClock, AnIdleStretchIsNotMadeUpLater) {
  ManualClock clock;
  LineClock line(clock, 3 * kMs);
  line.handed(10);
  clock.advanceNs(100 * kMs);  // a pause: the line went idle long ago
  EXPECT_EQ(line.nsUntilIdle(), 0u);
  line.handed(10);
  // The new bytes start now, not where the old ones ended.
  EXPECT_EQ(line.idleAtNs(), 100 * kMs + line.framesNs(10));
  EXPECT_EQ(line.nsUntilIdle(), line.framesNs(10));
}

TEST(LineClock, NsUntilRoomIsWhenRoomComes) {
  ManualClock clock;
  LineClock line(clock, 3 * kMs);
  line.handed(34);
  for (uint32_t want : {1u, 5u, 17u, 34u, 100u}) {
    const uint64_t wait = line.nsUntilRoom(want);
    clock.advanceNs(wait);
    EXPECT_GE(line.room(), std::min(want, 34u)) << want;
  }
  EXPECT_EQ(line.nsUntilRoom(1), 0u);
}

TEST(LineClock, SlowLinesStillTakeAByteAndOtherFormatsCountTheirBits) {
  ManualClock clock;
  LineClock line(clock, 3 * kMs, 8);
  line.setRate(50, 20);  // 200 ms a frame: 3 ms holds none
  EXPECT_EQ(line.queueFrames(), 8u);
  EXPECT_EQ(line.framesNs(1), 200 * kMs);

  LineFormat sevenE2;
  sevenE2.baud = 9600;
  sevenE2.dataBits = 7;
  sevenE2.parity = Parity::Even;
  sevenE2.stopBits = StopBits::Two;  // 1 + 7 + 1 + 2 = 11 bits
  line.setFormat(sevenE2);
  EXPECT_EQ(line.framesNs(9600), 11'000 * kMs);
}

TEST(LineClock, ARateChangeKeepsWhatIsOnTheWire) {
  ManualClock clock;
  LineClock line(clock, 3 * kMs);
  line.handed(20);
  const uint64_t end = line.idleAtNs();
  line.setRate(9600, 20);
  EXPECT_EQ(line.idleAtNs(), end);
  line.handed(1);
  EXPECT_EQ(line.idleAtNs(), end + 1'041'667);  // one frame at 9,600 baud, rounded up
}

}  // namespace
}  // namespace tavo
