// The batched device over a fake port on virtual time: what it asks of the
// driver for the UART's registers (the rate and format, DTR and RTS, DSR),
// how the driver's output queue and the line clock pace it, the drain that
// ends with the driver's flush, and every refusal and failure with its line.
// These are what wine cannot show of a Windows COM port (its ports have no
// modem lines, an output queue that always reads 0, a flush that returns at
// once).
#include "port/local/batched_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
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
    EXPECT_FALSE(isOpen) << "opened twice";
    why = refusal;
    isOpen = refusal.empty();
    return isOpen;
  }
  bool setFormat(const LineFormat& format, std::string& why) override {
    mustBeOpen("setFormat");
    calls->push_back("format " + std::to_string(format.baud) + " " + format.text());
    why = formatRefusal;
    return formatRefusal.empty();
  }
  Lines setModemLines(bool dtr, bool rts) override {
    mustBeOpen("setModemLines");
    calls->push_back(std::string("lines ") + (dtr ? "1" : "0") + " " + (rts ? "1" : "0"));
    return lines;
  }
  Lines readDsr(bool& dsr) override {
    mustBeOpen("readDsr");
    dsr = dsrLine;
    return lines;
  }
  bool write(std::span<const uint8_t> bytes, size_t& count) override {
    mustBeOpen("write");
    EXPECT_FALSE(bytes.empty()) << "a write of nothing";
    if (failWrites) return false;
    count = std::min(bytes.size(), takes);
    written->insert(written->end(), bytes.begin(), bytes.begin() + static_cast<long>(count));
    return true;
  }
  // Every wait runs its time on the virtual clock: this driver never hangs up.
  bool awaitRoom(uint64_t ns) override { return sleep("awaitRoom", ns); }
  bool awaitHangUp(uint64_t ns) override { return sleep("awaitHangUp", ns); }
  bool rest(uint64_t ns) override { return sleep("rest", ns); }
  bool queued(uint32_t& bytes) override {
    mustBeOpen("queued");
    bytes = held + (clock->nowNs() < heldUntilNs ? 100 : 0);
    return true;
  }
  bool flush() override {
    mustBeOpen("flush");
    calls->push_back("flush");
    return true;
  }
  void discard() override {
    mustBeOpen("discard");
    calls->push_back("discard");
  }
  void close() override {
    mustBeOpen("close");
    calls->push_back("close");
    isOpen = false;
  }
  std::string lastError() override { return "the device does not recognize the command"; }

  // Loud: the device asks nothing of a port it has not opened or has closed,
  // and never waits longer than a credit before it looks for a stop.
  void mustBeOpen(const char* call) const {
    EXPECT_TRUE(isOpen) << call << " on a port that is not open";
  }
  bool sleep(const char* call, uint64_t ns) {
    mustBeOpen(call);
    EXPECT_GT(ns, 0u) << call << " of no time";
    EXPECT_LE(ns, Pacer::kCreditNs) << call << " longer than a credit";
    clock->sleepUntilNs(clock->nowNs() + ns);
    return true;
  }
  bool isOpen = false;
};

class BatchedDeviceTest : public ::testing::Test {
 protected:
  BatchedDeviceTest() { make({}); }

  // A device over a fresh fake port; `timeoutMs` is the run's --timeout.
  void make(std::optional<uint32_t> timeoutMs) {
    uart.reset();
    device.reset();
    calls.clear();
    written.clear();
    notes.clear();
    auto fake = std::make_unique<FakePort>(calls, written);
    port = fake.get();
    port->clock = clock.get();
    BatchedDevice::Options options;
    options.clock = clock;
    options.diagnostics = [this](const std::string& line) { notes.push_back(line); };
    options.interrupted = [this] { return clock->nowNs() >= stopAtNs; };
    options.timeoutMs = timeoutMs;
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

// With the run's limit (--timeout), a port that takes no byte for that long
// is lost: a driver that takes nothing, or a driver whose queue does not go
// down, in the polls of the sending or in a drain. One whose queue goes down
// within the limit is not.
TEST_F(BatchedDeviceTest, WithALimitAPortThatTakesNoByteForThatLongIsLost) {
  struct Case {
    const char* what;
    size_t takes;             // bytes the driver takes per write
    uint32_t held;            // what the driver says it holds, all along
    uint64_t drainHeldForNs;  // in a drain: it holds 100 bytes for this long
    bool lost;
  };
  constexpr uint64_t kLimitNs = 1'500'000'000;
  const Case cases[] = {
      {"a driver that takes nothing", 0, 0, 0, true},
      {"a driver whose queue does not go down", SIZE_MAX, 4096, 0, true},
      {"a queue that does not go down in a drain", SIZE_MAX, 0, 3 * kLimitNs, true},
      {"a queue that goes down in a drain within the limit", SIZE_MAX, 0, kLimitNs - 100'000'000,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(1500);
    probeAndSetUp();
    stopAtNs = clock->nowNs() + 3 * kLimitNs;  // a run held for ever would end here
    port->takes = c.takes;
    port->held = c.held;
    const uint64_t start = clock->nowNs();
    if (c.drainHeldForNs > 0) {
      send(10);
      port->heldUntilNs = clock->nowNs() + c.drainHeldForNs;
      device->drain();
    } else {
      send(2000);
    }
    if (!c.lost) {
      EXPECT_EQ(device->status(), PortStatus::Ok);
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(calls.back(), "flush");
      continue;
    }
    EXPECT_EQ(device->status(), PortStatus::LineLost);
    EXPECT_EQ(notes, Calls{"COM7: no byte taken for 1.5 s (--timeout 1.5): the line is taken "
                           "as lost"});
    // At the limit, found within a wait of the port.
    EXPECT_GE(clock->nowNs() - start, kLimitNs);
    EXPECT_LE(clock->nowNs() - start, kLimitNs + 2 * Pacer::kCreditNs);
    // From then on nothing is sent or waited for, and the end drops what the
    // driver holds.
    const size_t sent = written.size();
    const uint64_t lostAt = clock->nowNs();
    send(100);
    device->drain();
    device->finish(FinishMode::Drain);
    EXPECT_EQ(written.size(), sent);
    EXPECT_EQ(clock->nowNs(), lostAt);
    EXPECT_EQ(calls[calls.size() - 2], "discard");
    EXPECT_EQ(calls.back(), "close");
  }
}

}  // namespace
}  // namespace tavo
