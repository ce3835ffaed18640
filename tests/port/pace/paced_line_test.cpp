// The paced-line skeleton on virtual time: the open on first use, the credit
// and hand-over steps, a stop, and the limit on a line that takes nothing,
// which is the run's (--timeout) where it has one, else the line's own.
#include "port/pace/paced_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo {
namespace {

constexpr uint64_t kMs = 1'000'000;

// The line that owns the skeleton: it opens as told, rests on the clock a
// credit's time at most (as the lines do, to look for a stop) and holds what
// the test says, `leavesPerLook` fewer each time it is asked.
struct FakeLine : PacedLine::Line {
  explicit FakeLine(ManualClock& c) : clock(c) {}
  bool open() override {
    ++opens;
    return opens == 1 && opensWell;
  }
  bool rest(uint64_t untilNs, uint64_t /*ns*/) override {
    clock.sleepUntilNs(std::min(untilNs, clock.nowNs() + Pacer::kCreditNs));
    return clock.nowNs() >= untilNs;
  }
  bool held(uint32_t& bytes) override {
    bytes = heldBytes;
    heldBytes -= std::min(heldBytes, leavesPerLook);
    return true;
  }
  ManualClock& clock;
  bool opensWell = true;
  int opens = 0;
  uint32_t heldBytes = 0;
  uint32_t leavesPerLook = 0;
};

struct Limits {
  std::optional<uint32_t> timeoutMs;
  uint64_t ownLimitNs = 0;
};

class PacedLineTest : public ::testing::Test {
 protected:
  PacedLine& make(const Limits& limits = {}) {
    PacedLine::Options options;
    options.name = "/dev/ttyUSB3";
    options.diagnostics = [this](const std::string& line) { notes.push_back(line); };
    options.interrupted = [this] { return stopped || clock.nowNs() >= stopAtNs; };
    options.timeoutMs = limits.timeoutMs;
    options.ownLimitNs = limits.ownLimitNs;
    options.ownLimitText = "the line's own limit";
    far.opens = 0;
    paced.emplace(far, clock, options);
    return *paced;
  }

  ManualClock clock;
  FakeLine far{clock};
  std::vector<std::string> notes;
  bool stopped = false;
  uint64_t stopAtNs = UINT64_MAX;  // a stop then, so that a line waited for ends
  std::optional<PacedLine> paced;
};

TEST_F(PacedLineTest, TheLineIsOpenedOnFirstUseOnceAndARefusalLeavesItUnusable) {
  PacedLine& line = make();
  EXPECT_EQ(line.state(), PacedLine::State::NotOpened);
  EXPECT_TRUE(line.usable());
  EXPECT_TRUE(line.usable());
  EXPECT_EQ(far.opens, 1);
  EXPECT_TRUE(line.sending());

  far.opensWell = false;
  PacedLine& refused = make();
  EXPECT_FALSE(refused.usable());
  EXPECT_FALSE(refused.usable());
  EXPECT_EQ(far.opens, 1);
  EXPECT_EQ(refused.state(), PacedLine::State::Unusable);
  EXPECT_EQ(refused.status(), PortStatus::Ok);  // the probe reports it, not the sending
  // A poll on a line that does not send ends at once.
  EXPECT_TRUE(refused.grant());
  EXPECT_TRUE(notes.empty());
}

TEST_F(PacedLineTest, BytesAreTakenOnTheCreditAndTheLastOfItHandsTheBatchOver) {
  PacedLine& line = make();
  ASSERT_TRUE(line.usable());
  EXPECT_FALSE(line.hasCredit());
  ASSERT_TRUE(line.grant());
  const uint32_t credit = line.pacer().credit();
  EXPECT_EQ(credit, line.pacer().creditBytes());  // an idle line: the whole credit
  for (uint32_t i = 1; i < credit; ++i) ASSERT_FALSE(line.took()) << "byte " << i;
  EXPECT_TRUE(line.took());
  EXPECT_FALSE(line.hasCredit());
}

TEST_F(PacedLineTest, AStopOrALostLineEndsEveryWait) {
  PacedLine& line = make();
  ASSERT_TRUE(line.usable());
  far.heldBytes = 5000;  // a device that never sends what it holds
  stopped = true;
  EXPECT_FALSE(line.grant());
  EXPECT_FALSE(line.hasCredit());
  const uint64_t before = clock.nowNs();
  EXPECT_FALSE(line.drain());
  EXPECT_EQ(clock.nowNs(), before);  // nothing waited for

  stopped = false;
  line.lose("line lost while sending: gone");
  EXPECT_EQ(line.status(), PortStatus::LineLost);
  EXPECT_FALSE(line.sending());
  EXPECT_FALSE(line.drain());
  EXPECT_EQ(notes, std::vector<std::string>{"/dev/ttyUSB3: line lost while sending: gone"});
}

// The limit in force and its note, from the time the bytes began to wait.
TEST_F(PacedLineTest, ALineThatTakesNothingIsLostAtItsLimitWithItsNote) {
  struct Case {
    Limits limits;
    uint64_t limitNs;
    const char* note;
  };
  const Case cases[] = {
      {{1, 0}, 1 * kMs, "no byte taken for 0.001 s (--timeout 0.001): the line is taken as lost"},
      {{500, 0}, 500 * kMs, "no byte taken for 0.5 s (--timeout 0.5): the line is taken as lost"},
      {{1250, 0},
       1250 * kMs,
       "no byte taken for 1.25 s (--timeout 1.25): the line is taken as lost"},
      {{30'000, 0},
       30'000 * kMs,
       "no byte taken for 30 s (--timeout 30): the line is taken as lost"},
      {{86'400'000, 0},
       86'400'000 * kMs,
       "no byte taken for 86400 s (--timeout 86400): the line is taken as lost"},
      // The line's own limit where the run has none, and the run's in its place.
      {{std::nullopt, 10'000 * kMs}, 10'000 * kMs, "the line's own limit"},
      {{30'000, 10'000 * kMs},
       30'000 * kMs,
       "no byte taken for 30 s (--timeout 30): the line is taken as lost"},
      {{2'000, 10'000 * kMs},
       2'000 * kMs,
       "no byte taken for 2 s (--timeout 2): the line is taken as lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    notes.clear();
    PacedLine& line = make(c.limits);
    ASSERT_TRUE(line.usable());
    EXPECT_EQ(line.limitNs(), c.limitNs);
    clock.advanceNs(7 * kMs);  // what came before the wait does not count
    const uint64_t start = clock.nowNs();
    EXPECT_FALSE(line.takesNothing());
    clock.advanceNs(c.limitNs - 1);
    EXPECT_FALSE(line.takesNothing());
    EXPECT_EQ(line.status(), PortStatus::Ok);
    // Bytes taken: the stretch begins again.
    line.taken();
    EXPECT_FALSE(line.takesNothing());
    const uint64_t again = clock.nowNs();
    clock.sleepUntilNs(again + c.limitNs);
    EXPECT_TRUE(line.takesNothing());
    EXPECT_GT(clock.nowNs(), start + c.limitNs);
    EXPECT_EQ(line.status(), PortStatus::LineLost);
    EXPECT_EQ(notes, std::vector<std::string>{std::string("/dev/ttyUSB3: ") + c.note});
    // Said once; a lost line takes nothing more to be lost again.
    EXPECT_FALSE(line.takesNothing());
    EXPECT_EQ(notes.size(), 1u);
  }
}

TEST_F(PacedLineTest, WithoutALimitALineThatTakesNothingIsWaitedForAndTheClockIsNotRead) {
  PacedLine& line = make();
  ASSERT_TRUE(line.usable());
  const uint64_t reads = clock.reads();
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(line.takesNothing());
    clock.advanceNs(86'400'000 * kMs);
  }
  EXPECT_EQ(clock.reads(), reads);
  EXPECT_EQ(line.status(), PortStatus::Ok);
  EXPECT_TRUE(notes.empty());
}

// The device's own count of what it holds: one that does not go down is a
// line that takes nothing, in a poll and in a drain; one that goes down,
// however slowly, is a line that takes.
TEST_F(PacedLineTest, ADevicesCountThatDoesNotGoDownIsALineThatTakesNothing) {
  struct Case {
    const char* what;
    bool draining;  // else the polls of a sender
    uint32_t leavesPerLook;
    bool lost;
  };
  const Case cases[] = {
      {"polls, stuck", false, 0, true},
      {"drain, stuck", true, 0, true},
      {"polls, a byte a look", false, 1, false},
      {"drain, a byte a look", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notes.clear();
    PacedLine& line = make({2'000, 0});
    ASSERT_TRUE(line.usable());
    far.heldBytes = 4096;
    far.leavesPerLook = c.leavesPerLook;
    const uint64_t start = clock.nowNs();
    stopAtNs = c.lost ? start + 5'000 * kMs : UINT64_MAX;
    if (c.draining) {
      EXPECT_EQ(line.drain(), !c.lost);
    } else {
      // Polls without credit, each after a rest, for four seconds.
      while (clock.nowNs() - start < 4'000 * kMs && line.sending()) {
        EXPECT_FALSE(line.grant() && line.hasCredit());
      }
    }
    if (c.lost) {
      EXPECT_EQ(line.status(), PortStatus::LineLost);
      // Found at a look of the count, a credit's time apart at most.
      EXPECT_GE(clock.nowNs() - start, 2'000 * kMs);
      EXPECT_LE(clock.nowNs() - start, 2'000 * kMs + 2 * Pacer::kCreditNs);
      EXPECT_EQ(notes, std::vector<std::string>{"/dev/ttyUSB3: no byte taken for 2 s (--timeout "
                                                "2): the line is taken as lost"});
    } else {
      EXPECT_EQ(line.status(), PortStatus::Ok);
      EXPECT_TRUE(notes.empty());
    }
  }
}

}  // namespace
}  // namespace tavo
