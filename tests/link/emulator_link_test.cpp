/*
 * Drives an EmulatorLink over a SerialLine whose port accesses are recorded in memory, then
 * compares the recorded bytes with what a packet, block, pair or command must put on the line.
 * Each case builds its own host, settings, ports and line, so no recorded byte or scripted status
 * carries over. The scripted port status shows how trouble on the line comes back as a LinkResult.
 */
#include "link/emulator_link.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/memory_host.h"
#include "support/recording_ports.h"

namespace tavo {
namespace {

// Members are initialised in declaration order: the line takes the ports, host and settings, and
// the link takes the line, so each must stay below what it uses. The constructor sets the port
// after the line is built, so the line has to see later changes to the record.
struct LinkFixture {
  MemoryHost host;
  SettingsRecord current;
  testing::RecordingPorts ports{0x3F8};
  SerialLine line{ports, host, current};
  EmulatorLink link{line};
  std::unique_ptr<Bank> bank = std::make_unique<Bank>();
  LinkFixture() { current.port = kCom1; }
};

TEST(SendPacket, SumOfTheDataBytesModulo256) {
  struct Case {
    const char* what;
    uint8_t (*fill)(size_t);
    uint8_t sum;
  };
  // The bytes 0 to 255 add up to 32640, 0x7F80, which leaves 0x80. For all FF, 256 * 255 is
  // 0xFF00, which leaves 0.
  const Case cases[] = {
      {"zeros", [](size_t) -> uint8_t { return 0x00; }, 0x00},
      {"all FF", [](size_t) -> uint8_t { return 0xFF; }, 0x00},
      {"ascending", [](size_t i) { return static_cast<uint8_t>(i); }, 0x80},
      {"one", [](size_t i) -> uint8_t { return i == 17 ? 1 : 0; }, 0x01},
  };
  for (const Case& c : cases) {
    LinkFixture f;
    for (size_t i = 0; i < 256; ++i) (*f.bank)[0x100 + i] = c.fill(i);
    EXPECT_EQ(f.link.sendPacket(*f.bank, 0x100), 0x200);
    // 256 data bytes and the sum; this is an ASSERT because the next line indexes the last of
    // them.
    ASSERT_EQ(f.ports.sent.size(), 257u) << c.what;
    EXPECT_EQ(f.ports.sent[256], c.sum) << c.what;
    EXPECT_EQ(f.ports.sent[0], c.fill(0)) << c.what;
  }
}

TEST(SendBlock, PairFourPacketsAndTheOffsetWrapsAt64K) {
  LinkFixture f;
  // Each byte holds the high half of its own offset, so a packet taken from the wrong 256 bytes
  // shows a wrong value.
  for (size_t i = 0; i < 65536; ++i) (*f.bank)[i] = static_cast<uint8_t>(i >> 8);
  // 0xFC00 + 0x400 is 0x10000, which is 0 in 16 bits.
  EXPECT_EQ(f.link.sendBlock(*f.bank, 0xFC00), 0x0000);
  ASSERT_EQ(f.ports.sent.size(), 1030u);
  EXPECT_EQ(f.ports.sent[0], 0x09);
  EXPECT_EQ(f.ports.sent[1], 0xF6);
  for (int packet = 0; packet < 4; ++packet) {
    // The pair takes 2 bytes and each packet 257: packet 3 starts at 773 and its sum is byte 1029,
    // the last of 1030.
    const size_t at = 2 + 257 * static_cast<size_t>(packet);
    const uint8_t value = static_cast<uint8_t>(0xFC + packet);
    EXPECT_EQ(f.ports.sent[at], value);
    EXPECT_EQ(f.ports.sent[at + 255], value);
    EXPECT_EQ(f.ports.sent[at + 256], 0x00);  // 256 equal bytes sum to 0
  }
}

TEST(SendBlock, WithoutAPortNothingIsSentAndTheOffsetStays) {
  MemoryHost host;
  SettingsRecord none;
  testing::RecordingPorts ports{0};  // any access fails the test
  SerialLine line{ports, host, none};
  EmulatorLink link{line};
  auto bank = std::make_unique<Bank>();
  EXPECT_EQ(link.sendBlock(*bank, 0x0400), 0x0400);
  EXPECT_TRUE(ports.accesses.empty());
}

TEST(SendPair, CodeAndComplementOrNothingOnAnInvalidPort) {
  LinkFixture f;
  EXPECT_TRUE(f.link.sendPair(0x7E));
  EXPECT_EQ(f.ports.sent, (std::vector<uint8_t>{0x7E, 0x81}));

  MemoryHost host;
  SettingsRecord none;
  testing::RecordingPorts untouched{0};
  SerialLine line{untouched, host, none};
  EmulatorLink link{line};
  EXPECT_FALSE(link.sendPair(0x02));
  EXPECT_TRUE(untouched.accesses.empty());
}

TEST(SendCommand, LineSetUpThenExactlyTheCommandsPair) {
  const std::pair<uint8_t, std::vector<uint8_t>> cases[] = {
      {kResetPulse, {0x01, 0xFE}},
      {kDisableTarget, {0x02, 0xFD}},
      {kEnableTarget, {0x05, 0xFA}},
      {kClearEmulator, {0x08, 0xF7}},
  };
  for (const auto& [command, pair] : cases) {
    LinkFixture f;
    EXPECT_EQ(f.link.sendCommand(command), LinkResult::Ok);
    EXPECT_EQ(f.ports.sent, pair);
    // The fixture never sets up the line, so these writes come from sendCommand itself; the pair's
    // bytes are counted in sent, not here.
    EXPECT_EQ(f.ports.registerWrites.size(), 6u);  // the line set-up, nothing else
    EXPECT_TRUE(f.host.waits.empty());             // the reset pulse is the emulator's to time
  }
}

TEST(SendCommand, ReportsALostLine) {
  LinkFixture f;
  f.ports.statusToReport = PortStatus::LineLost;
  EXPECT_EQ(f.link.sendCommand(kResetPulse), LinkResult::LineLost);
}

// A command is done once its pair has left the line: the link drains after
// the last byte, and what the line says then is the command's outcome.
TEST(SendCommand, IsDoneOnlyWhenThePairHasLeftTheLine) {
  for (PortStatus after : {PortStatus::Ok, PortStatus::LineLost, PortStatus::Interrupted}) {
    MemoryHost host;
    SettingsRecord current;
    current.port = kCom1;
    testing::RecordingPorts ports{0x3F8};
    ports.statusAfterDrain = after;
    SerialLine line{ports, host, current};
    EmulatorLink link{line};
    const LinkResult expected = after == PortStatus::Ok         ? LinkResult::Ok
                                : after == PortStatus::LineLost ? LinkResult::LineLost
                                                                : LinkResult::Interrupted;
    EXPECT_EQ(link.sendCommand(kEnableTarget), expected);
    // One entry of value 2: a single drain, made after both bytes were sent.
    EXPECT_EQ(ports.drainedAt, std::vector<size_t>{2});
  }
}

}  // namespace
}  // namespace tavo
