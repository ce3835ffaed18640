// The COM device over a fake driver on virtual time: what it asks of the
// driver for the UART's registers (the rate and format, DTR and RTS, DSR),
// how the driver's output queue and the line clock pace it, the drain that
// ends with the driver's flush, and every refusal and failure with its line.
// These are what wine cannot show of a Windows COM port (its ports have no
// modem lines, an output queue that always reads 0, a flush that returns at
// once).
#include "port/batched_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "port/uart16550.h"

namespace tavo {
namespace {

using Calls = std::vector<std::string>;

struct FakePort : SerialPort {
  // --- set by the test
  std::string refusal;  // non-empty: open() refuses with this line
  std::string formatRefusal;
  Lines lines = Lines::Done;
  bool dsrLine = true;
  bool failWrites = false;
  size_t takes = SIZE_MAX;   // bytes taken per write
  uint32_t held = 0;         // what the driver reports it holds
  uint64_t heldUntilNs = 0;  // it also holds 100 bytes until then
  ManualClock* clock = nullptr;
  // --- seen by the test
  Calls* calls;
  std::vector<uint8_t>* written;

  FakePort(Calls& c, std::vector<uint8_t>& w) : calls(&c), written(&w) {}

  bool open(const std::string& name, std::string& why) override {
    calls->push_back("open " + name);
    why = refusal;
    return refusal.empty();
  }
  bool setFormat(const LineFormat& format, std::string& why) override {
    calls->push_back("format " + std::to_string(format.baud) + " " + format.text());
    why = formatRefusal;
    return formatRefusal.empty();
  }
  Lines setModemLines(bool dtr, bool rts) override {
    calls->push_back(std::string("lines ") + (dtr ? "1" : "0") + " " + (rts ? "1" : "0"));
    return lines;
  }
  Lines readDsr(bool& dsr) override {
    dsr = dsrLine;
    return lines;
  }
  bool write(std::span<const uint8_t> bytes, size_t& count) override {
    if (failWrites) return false;
    count = std::min(bytes.size(), takes);
    written->insert(written->end(), bytes.begin(), bytes.begin() + static_cast<long>(count));
    return true;
  }
  bool queued(uint32_t& bytes) override {
    bytes = held + (clock->nowNs() < heldUntilNs ? 100 : 0);
    return true;
  }
  bool flush() override {
    calls->push_back("flush");
    return true;
  }
  void discard() override { calls->push_back("discard"); }
  void close() override { calls->push_back("close"); }
  std::string lastError() override { return "the device does not recognize the command"; }
};

class BatchedDeviceTest : public ::testing::Test {
 protected:
  BatchedDeviceTest() {
    auto fake = std::make_unique<FakePort>(calls, written);
    port = fake.get();
    port->clock = clock.get();
    BatchedDevice::Options options;
    options.clock = clock;
    options.diagnostics = [this](const std::string& line) { notes.push_back(line); };
    options.interrupted = [this] { return clock->nowNs() >= stopAtNs; };
    device = std::make_unique<BatchedDevice>("COM7", std::move(fake), std::move(options));
    uart = std::make_unique<Uart16550>(*device);
  }

  // What the link does: the probe's MCR writes and MSR read, then the line set-up.
  bool probeAndSetUp() {
    uart->write(4, 0x03);
    const bool dsr = (uart->read(6) & 0x20) != 0;
    uart->write(4, 0x00);
    for (auto [offset, value] :
         {std::pair{3, 0x83}, {0, 0x01}, {1, 0x00}, {3, 0x03}, {1, 0x00}, {2, 0xC7}}) {
      uart->write(static_cast<uint8_t>(offset), static_cast<uint8_t>(value));
    }
    return dsr;
  }
  void send(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      while ((uart->read(5) & 0x20) == 0) {
      }
      uart->write(0, static_cast<uint8_t>(i));
    }
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Calls calls;
  std::vector<uint8_t> written;
  Calls notes;
  uint64_t stopAtNs = UINT64_MAX;
  FakePort* port = nullptr;
  std::unique_ptr<BatchedDevice> device;
  std::unique_ptr<Uart16550> uart;
};

// Line time of n frames of 8N1 at 115,200 baud: 10 bits a frame.
constexpr uint64_t lineNs(uint64_t frames) {
  return frames * 10 * 1'000'000'000 / 115'200;
}

TEST_F(BatchedDeviceTest, TheUartsRegistersBecomeTheDriversCalls) {
  EXPECT_TRUE(probeAndSetUp());
  EXPECT_EQ(calls, (Calls{"open COM7", "lines 1 1", "lines 0 0", "format 115200 8N1"}));
  EXPECT_TRUE(notes.empty());
}

TEST_F(BatchedDeviceTest, DsrIsTheDriversModemStatus) {
  port->dsrLine = false;
  EXPECT_FALSE(probeAndSetUp());
  port->dsrLine = true;
  EXPECT_NE(uart->read(6) & 0x20, 0);
}

TEST_F(BatchedDeviceTest, APortWithoutModemLinesSendsAndSaysOnceThatDsrCannotBeRead) {
  port->lines = SerialPort::Lines::Missing;
  EXPECT_FALSE(probeAndSetUp());
  EXPECT_FALSE(probeAndSetUp());
  EXPECT_EQ(notes, Calls{noModemLinesText("COM7")});
  send(3);
  device->drain();
  EXPECT_EQ(written, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(device->status(), PortStatus::Ok);
}

TEST_F(BatchedDeviceTest, ARefusedOpenIsNotedOnceAndNothingIsSent) {
  port->refusal = "COM7: in use by another program";
  EXPECT_FALSE(probeAndSetUp());
  send(10);
  device->drain();
  EXPECT_EQ(notes, Calls{"COM7: in use by another program"});
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(device->present());
  EXPECT_EQ(device->status(), PortStatus::Ok);  // the probe reports it, not the sending
}

TEST_F(BatchedDeviceTest, AnUnusedPortIsNeverOpened) {
  device->drain();
  device->finish(FinishMode::Drain);
  EXPECT_TRUE(calls.empty());
}

TEST_F(BatchedDeviceTest, ARateTheDriverRefusesLosesTheLine) {
  port->formatRefusal = "the parameter is incorrect";
  probeAndSetUp();
  EXPECT_EQ(device->status(), PortStatus::LineLost);
  EXPECT_EQ(notes, Calls{"COM7: cannot set the line to 115200 8N1: the parameter is incorrect"});
}

TEST_F(BatchedDeviceTest, AFailedWriteIsALostLineReportedOnce) {
  probeAndSetUp();
  port->failWrites = true;
  send(500);
  device->drain();
  EXPECT_EQ(device->status(), PortStatus::LineLost);
  EXPECT_EQ(notes,
            Calls{"COM7: line lost while sending: the device does not recognize the command"});
}

TEST_F(BatchedDeviceTest, BytesLeaveNoFasterThanTheLineAndTheDrainEndsWithTheDriversFlush) {
  probeAndSetUp();
  const uint64_t start = clock->nowNs();
  send(2000);
  // Never more than the pacer's credit of line time ahead of the wire.
  EXPECT_GE(clock->nowNs() - start + Pacer::kCreditNs, lineNs(2000));
  device->drain();
  EXPECT_GE(clock->nowNs() - start, lineNs(2000));
  EXPECT_EQ(written.size(), 2000u);
  EXPECT_EQ(calls.back(), "flush");
  // One wake-up per batch, not one per byte.
  EXPECT_LE(clock->sleeps(), lineNs(2000) / Pacer::kBatchNs + 3);
}

TEST_F(BatchedDeviceTest, WhatTheDriverHoldsCountsAgainstTheRoom) {
  probeAndSetUp();
  port->held = 4096;
  const uint64_t before = clock->nowNs();
  EXPECT_FALSE(device->readyForByte());
  EXPECT_GT(clock->nowNs(), before);  // it slept rather than spin
  port->held = 0;
  EXPECT_TRUE(device->readyForByte());
}

TEST_F(BatchedDeviceTest, ADrainWaitsForTheDriversQueueAsWellAsTheLineClock) {
  probeAndSetUp();
  send(1);
  const uint64_t emptyAt = clock->nowNs() + 50'000'000;
  port->heldUntilNs = emptyAt;
  device->drain();
  EXPECT_GE(clock->nowNs(), emptyAt);
  EXPECT_TRUE(device->lineIdle());
  EXPECT_EQ(calls.back(), "flush");
}

TEST_F(BatchedDeviceTest, AStopEndsTheWaitOnADriverThatTakesNothing) {
  probeAndSetUp();
  port->takes = 0;
  const uint64_t stopAt = clock->nowNs() + 30'000'000;
  stopAtNs = stopAt;
  send(1);
  // Looked for at least once a credit's time.
  EXPECT_LE(clock->nowNs(), stopAt + Pacer::kCreditNs);
  EXPECT_TRUE(written.empty());
  device->drain();
  device->finish(FinishMode::Discard);
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(calls[calls.size() - 2], "discard");
  // Nothing is waited for.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "flush"), 0);
}

}  // namespace
}  // namespace tavo
