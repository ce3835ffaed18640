/*
 * Checks which UART registers SerialLine touches, with which values and in what order, when it
 * probes, sets up the line, sends and pauses. Reads and writes go into one access list, so
 * comparing it whole catches an extra or misplaced access as well as a missing one. Waits and
 * drains are recorded apart from that list, so hooks on the host's wait tie them to it in time.
 */
#include "link/serial_line.h"

#include <gtest/gtest.h>

#include "support/memory_host.h"
#include "support/recording_ports.h"

namespace tavo {
namespace {

using testing::PortAccess;
using testing::RecordingPorts;

// The port field is the setting under test and the base is where the recorder expects accesses;
// they are passed separately so that an invalid field can be paired with base 0.
struct LineFixture {
  MemoryHost host;
  SettingsRecord current;
  RecordingPorts ports;
  SerialLine line{ports, host, current};
  explicit LineFixture(PortField port, uint16_t base) : ports(base) { current.port = port; }
};

TEST(SerialLine, RegisterAddressesOfTheFourPorts) {
  const std::pair<PortField, uint16_t> ports[] = {
      {kCom1, 0x3F8}, {kCom2, 0x2F8}, {kCom3, 0x3E8}, {kCom4, 0x2E8}};
  for (auto [field, base] : ports) {
    LineFixture f(field, base);
    EXPECT_TRUE(f.line.isValidPort());
    EXPECT_EQ(f.line.registerAddress(kThr), base);
    EXPECT_EQ(f.line.registerAddress(kLsr), base + 5);
    EXPECT_EQ(f.line.registerAddress(kMsr), base + 6);
  }
}

TEST(SerialLine, InvalidPortsTouchNoRegisterAndDoNotWait) {
  // 0x3F8 and 0x2F8 are real base addresses but not valid fields: the setting is a code that
  // registerAddress turns into a base.
  for (PortField bad : {0x000, 0x3F8, 0x2F8, 0x3F1, 0x0100, 0xFFFF}) {
    SCOPED_TRACE(bad);
    LineFixture f(bad, 0);  // any access fails the test
    EXPECT_FALSE(f.line.isValidPort());
    EXPECT_EQ(f.line.probeEmulator(), ProbeResult::InvalidPort);
    EXPECT_FALSE(f.line.initLine());
    EXPECT_FALSE(f.line.sendByte(0x55));
    EXPECT_TRUE(f.ports.accesses.empty());
    EXPECT_TRUE(f.host.waits.empty());
  }
}

TEST(SerialLine, ProbeRaisesDtrRtsWaitsAndTakesTheSecondMsrRead) {
  struct Case {
    // What successive MSR reads return. DSR is bit 0x20, so 0xDF is every other bit and 0x30 is
    // DSR with CTS.
    std::vector<uint8_t> msr;
    ProbeResult result;
  };
  const Case cases[] = {
      {{0x00, 0x20}, ProbeResult::Present},       // DSR came up by the second read
      {{0x20, 0x00}, ProbeResult::NotConnected},  // the first read does not count
      {{0xFF, 0xDF}, ProbeResult::NotConnected},  // every bit but DSR
      {{0x00, 0x30}, ProbeResult::Present},
  };
  for (const Case& c : cases) {
    LineFixture f(kCom1, 0x3F8);
    f.ports.msrScript = c.msr;
    size_t accessesAtWait = 0;
    f.host.onWait = [&](uint32_t) { accessesAtWait = f.ports.accesses.size(); };
    EXPECT_EQ(f.line.probeEmulator(), c.result);
    // MCR gets DTR and RTS (0x03), MSR is read twice, and MCR is cleared again whether or not DSR
    // was found.
    const std::vector<PortAccess> expected = {{true, 0x3FC, 0x03},
                                              {false, 0x3FE, c.msr[0]},
                                              {false, 0x3FE, c.msr[1]},
                                              {true, 0x3FC, 0x00}};
    EXPECT_EQ(f.ports.accesses, expected);
    EXPECT_EQ(f.host.waits, std::vector<uint32_t>{65536});
    EXPECT_EQ(accessesAtWait, 1u);  // the wait comes between raising DTR/RTS and sampling
    EXPECT_EQ(f.ports.drainedAt, std::vector<size_t>{0});  // on a quiet line
  }
}

TEST(SerialLine, InitLineWritesExactlyTheSixRegisters) {
  LineFixture f(kCom2, 0x2F8);
  ASSERT_TRUE(f.line.initLine());
  // 0x83 sets the divisor latch bit, so the next two writes load divisor 1, low byte then high.
  // 0x03 clears that bit and keeps 8 data bits, no parity, 1 stop bit; only then does 0x2F9 mean
  // the interrupt enable register, set to 0. 0xC7 enables and clears the FIFOs.
  const std::vector<PortAccess> expected = {{true, 0x2FB, 0x83}, {true, 0x2F8, 0x01},
                                            {true, 0x2F9, 0x00}, {true, 0x2FB, 0x03},
                                            {true, 0x2F9, 0x00}, {true, 0x2FA, 0xC7}};
  EXPECT_EQ(f.ports.accesses, expected);
}

TEST(SerialLine, SendBytePollsLsrUntilThreThenWritesThrOnce) {
  LineFixture f(kCom1, 0x3F8);
  f.ports.lsrBusyPolls = 3;
  ASSERT_TRUE(f.line.initLine());
  // Drops the six set-up writes so that the list starts at the first poll.
  f.ports.accesses.clear();
  ASSERT_TRUE(f.line.sendByte(0xA5));  // the first byte finds THRE set at once
  ASSERT_TRUE(f.line.sendByte(0x5A));  // the second waits through three busy polls
  // 0x60 is THRE with the transmitter empty. The first byte takes one poll and one write; the
  // second takes three busy polls, a ready one and its write.
  const std::vector<PortAccess> expected = {
      {false, 0x3FD, 0x60}, {true, 0x3F8, 0xA5},  {false, 0x3FD, 0x00}, {false, 0x3FD, 0x00},
      {false, 0x3FD, 0x00}, {false, 0x3FD, 0x60}, {true, 0x3F8, 0x5A}};
  EXPECT_EQ(f.ports.accesses, expected);
}

// A pause falls on the wire: the line drains first, then the host waits. A
// run being stopped drains all the same (the drain then ends at once).
TEST(SerialLine, APauseStartsOnceTheBytesBeforeItHaveLeft) {
  for (PortStatus status : {PortStatus::Ok, PortStatus::Interrupted}) {
    LineFixture f(kCom2, 0x2F8);
    ASSERT_TRUE(f.line.initLine());
    ASSERT_TRUE(f.line.sendByte(0x02));
    ASSERT_TRUE(f.line.sendByte(0xFD));
    // Set only after both bytes are sent, so the interruption meets the pause and not the sending.
    f.ports.statusToReport = status;
    size_t drainsAtWait = 0;
    // Counts the drains at the moment of the wait; drainedAt alone would not show which came
    // first.
    f.host.onWait = [&](uint32_t) { drainsAtWait = f.ports.drainedAt.size(); };
    f.line.pause(196608);
    EXPECT_EQ(f.ports.drainedAt, std::vector<size_t>{2});
    EXPECT_EQ(drainsAtWait, 1u);
    EXPECT_EQ(f.host.waits, std::vector<uint32_t>{196608});
  }
}

TEST(SerialLine, LineStatusTranslatesThePortLayer) {
  LineFixture f(kCom1, 0x3F8);
  // One line object is asked three times: the status is read afresh on each call, so a lost line
  // does not stick once the port reports something else.
  EXPECT_EQ(f.line.lineStatus(), LinkResult::Ok);
  f.ports.statusToReport = PortStatus::LineLost;
  EXPECT_EQ(f.line.lineStatus(), LinkResult::LineLost);
  f.ports.statusToReport = PortStatus::Interrupted;
  EXPECT_EQ(f.line.lineStatus(), LinkResult::Interrupted);
}

}  // namespace
}  // namespace tavo
