// The line clock on virtual time: exact nanoseconds, no machine load.
#include "port/pace/line_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// The pacer on virtual time, with a device that does what it is told: what
// every device's pacing does, written once.
struct FakeLine : Pacer::Device {
  explicit FakeLine(ManualClock& c) : clock(c) {}
  bool rest(uint64_t untilNs, uint64_t ns) override {
    rests.push_back(ns);
    if (signalAfterNs > 0 && signalAfterNs < ns) {
      clock.advanceNs(signalAfterNs);  // a signal cuts the rest short
      return false;
    }
    clock.sleepUntilNs(untilNs);
    return true;
  }
  bool drainWait(uint64_t untilNs, uint64_t) override {
    drainWaits.push_back(untilNs);
    clock.sleepUntilNs(untilNs);
    return true;
  }
  bool held(uint32_t& bytes) override {
    ++heldAsked;
    bytes = heldBytes;
    return !failed;
  }
  bool waitsEnd() override { return stopped; }

  ManualClock& clock;
  uint32_t heldBytes = 0;  // what the device says it still holds
  bool failed = false;
  bool stopped = false;
  uint64_t signalAfterNs = 0;  // 0: rests run their time
  std::vector<uint64_t> rests;
  std::vector<uint64_t> drainWaits;
  int heldAsked = 0;
};

struct PacerTest : ::testing::Test {
  // Takes every byte of the credit granted and hands it over, as a device
  // does at the end of its batch.
  uint32_t takeCredit() {
    const uint32_t n = pacer.credit();
    for (uint32_t i = 0; i < n; ++i) pacer.took();
    pacer.handed(n);
    return n;
  }
  ManualClock clock;
  Pacer pacer{clock};
  FakeLine device{clock};
};

TEST_F(PacerTest, AnIdleLineGetsTheWholeCreditAtOnceAndNoMoreThan26MsOfLine) {
  EXPECT_EQ(pacer.creditBytes(), 299u);   // 26 ms at 115,200 8N1
  EXPECT_EQ(pacer.lowWaterBytes(), 34u);  // 3 ms
  EXPECT_EQ(pacer.batchBytes(), 265u);    // 23 ms
  ASSERT_TRUE(pacer.grant(device));
  EXPECT_EQ(pacer.credit(), 299u);
  EXPECT_TRUE(device.rests.empty());
  EXPECT_EQ(takeCredit(), 299u);
  EXPECT_EQ(pacer.credit(), 0u);
  EXPECT_LE(pacer.line().nsUntilIdle(), Pacer::kCreditNs);
}

TEST_F(PacerTest, APollWithLessThanABatchRestsOnceUntilOnlyTheLowWaterIsLeft) {
  ASSERT_TRUE(pacer.grant(device));
  takeCredit();
  ASSERT_TRUE(pacer.grant(device));
  ASSERT_EQ(device.rests.size(), 1u);
  EXPECT_EQ(device.rests[0], pacer.line().framesNs(265));
  EXPECT_EQ(clock.nowNs(), pacer.line().framesNs(265));
  EXPECT_EQ(pacer.credit(), 265u);  // a whole batch
  // The credit after a rest that ran its time is counted from its end: the
  // clock is not read again.
  EXPECT_EQ(device.heldAsked, 2);  // once per grant; nothing held, so not again
}

TEST_F(PacerTest, ALongDownloadWakesAtMost50TimesASecondOfLineAndNeverRunsFurtherAhead) {
  constexpr uint64_t kBytes = 10 * 11'520;  // ten seconds of line
  uint64_t handed = 0;
  uint64_t mostAheadNs = 0;
  while (handed < kBytes) {
    if (pacer.credit() == 0) {
      ASSERT_TRUE(pacer.grant(device));
    }
    handed += takeCredit();
    mostAheadNs = std::max(mostAheadNs, pacer.line().nsUntilIdle());
    clock.advanceNs(handed * 7919 % 300'000);  // the sender's own time between batches
  }
  EXPECT_LE(device.rests.size(), 10u * 50u);
  EXPECT_LE(mostAheadNs, Pacer::kCreditNs);
  // The wire ran without a break: the rests ended before the line ran dry.
  ASSERT_TRUE(pacer.drain(device));
  EXPECT_LE(clock.nowNs(), pacer.line().framesNs(handed) + 300'000);
}

TEST_F(PacerTest, BytesTheDeviceStillHoldsCountAgainstTheCredit) {
  device.heldBytes = 200;  // a kernel queue that the line clock knows nothing of
  ASSERT_TRUE(pacer.grant(device));
  // Less than a batch was free: one rest, as long as the device needs to
  // send all but the low water of what it holds.
  ASSERT_EQ(device.rests.size(), 1u);
  EXPECT_EQ(device.rests[0], pacer.line().framesNs(200 - 34));
  EXPECT_EQ(device.heldAsked, 2);  // asked again after the rest
  EXPECT_EQ(pacer.credit(), 99u);  // the device still says 200
}

TEST_F(PacerTest, ADrainEndsWhenTheLastByteHasLeftItsLastStretchWatchedOnTheClock) {
  ASSERT_TRUE(pacer.grant(device));
  takeCredit();
  const uint64_t end = pacer.line().idleAtNs();
  ASSERT_TRUE(pacer.drain(device));
  // One wait on the device up to the last stretch, then the clock alone.
  ASSERT_EQ(device.drainWaits.size(), 1u);
  EXPECT_EQ(device.drainWaits[0], end - Pacer::kLastStretchNs);
  EXPECT_EQ(clock.nowNs(), end);
  // After it the whole credit is there, and a poll need not look again.
  EXPECT_EQ(pacer.credit(), 299u);
  // A drain of an idle line does not wait.
  ASSERT_TRUE(pacer.drain(device));
  EXPECT_EQ(device.drainWaits.size(), 1u);
  EXPECT_EQ(clock.nowNs(), end);
}

// A line that takes nothing: its device keeps holding the bytes. Polls get
// no credit and each rests, so that they do not spin, until waits end.
TEST_F(PacerTest, AStalledLineGrantsNothingAndEveryPollRests) {
  device.heldBytes = 299;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pacer.grant(device));
  ASSERT_EQ(device.rests.size(), 5u);
  for (uint64_t ns : device.rests) EXPECT_GE(ns, 100'000u);
  EXPECT_GT(clock.nowNs(), 0u);
  device.stopped = true;
  EXPECT_FALSE(pacer.drain(device));
  EXPECT_EQ(pacer.credit(), 0u);
  device.stopped = false;
  device.failed = true;  // a line lost meanwhile ends the drain as well
  EXPECT_FALSE(pacer.drain(device));
}

// A sender that stops for longer than the credit lasts leaves the line idle:
// the next poll gets the whole credit at once, the lost time is not made up.
TEST_F(PacerTest, ASenderThatStallsFindsTheWholeCreditWithoutARest) {
  ASSERT_TRUE(pacer.grant(device));
  takeCredit();
  clock.advanceNs(100 * kMs);
  ASSERT_TRUE(pacer.grant(device));
  EXPECT_EQ(pacer.credit(), 299u);
  EXPECT_TRUE(device.rests.empty());
  takeCredit();
  EXPECT_EQ(pacer.line().nsUntilIdle(), pacer.line().framesNs(299));
}

// A rest that a signal cut short: the pacer looks at the clock again and
// grants only what is free by then; a stop ends the poll without credit.
TEST_F(PacerTest, ARestASignalCutsShortGrantsOnlyWhatIsFree) {
  ASSERT_TRUE(pacer.grant(device));
  takeCredit();
  device.signalAfterNs = 10 * kMs;
  ASSERT_TRUE(pacer.grant(device));
  EXPECT_EQ(clock.nowNs(), 10 * kMs);
  EXPECT_EQ(pacer.credit(), pacer.line().room());
  EXPECT_LT(pacer.credit(), pacer.batchBytes());
  takeCredit();
  EXPECT_LE(pacer.line().nsUntilIdle(), Pacer::kCreditNs);
  device.stopped = true;  // the signal was a stop
  EXPECT_FALSE(pacer.grant(device));
  EXPECT_EQ(pacer.credit(), 0u);
}

TEST_F(PacerTest, SlowLinesKeepAByteQueuedAndTakeAByteABatch) {
  pacer.setFormat(LineFormat{50, 8, Parity::None, StopBits::One});  // 200 ms a frame
  EXPECT_EQ(pacer.lowWaterBytes(), 1u);
  EXPECT_EQ(pacer.batchBytes(), 1u);
  pacer.setFormat(LineFormat{9'600, 8, Parity::None, StopBits::One});
  EXPECT_EQ(pacer.creditBytes(), 24u);
  EXPECT_EQ(pacer.lowWaterBytes(), 2u);
  EXPECT_EQ(pacer.batchBytes(), 22u);  // 22.9 ms: under 50 wake-ups a second
}

}  // namespace
}  // namespace tavo
