#include "port/sim_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "port/pc_ports.h"
#include "port/uart16550.h"
#include "support/another_user.h"

namespace tavo {
namespace {

constexpr LineFormat k115200{115'200, 8, Parity::None, StopBits::One};
constexpr double kFrameUs = 1e6 * 10 / 115'200;  // 86.8 us per byte at 8N1

// The report's value of one field, as its text.
std::string field(const std::string& report, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const size_t at = report.find(key);
  if (at == std::string::npos) return "<missing " + name + ">";
  const size_t start = at + key.size();
  return report.substr(start, report.find(",\n", start) - start);
}

class SimWire : public ::testing::Test {
 protected:
  SimWire() {
    SimDevice::Options options;
    options.clock = clock;
    options.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
    device = std::make_unique<SimDevice>(options);
    device->configure(k115200);
  }

  // What the link does for each byte: poll THRE, then write.
  void send(size_t count, uint8_t byte = 0x00) {
    for (size_t i = 0; i < count; ++i) {
      while (!device->readyForByte()) {
      }
      device->transmit(byte);
    }
  }
  std::string report(const char* name) { return field(device->reportJson(), name); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<SimDevice> device;
  std::vector<std::string> diagnostics;
};

TEST_F(SimWire, BytesLeaveBackToBackAtTheLineRate) {
  send(2072);
  device->drain();
  EXPECT_EQ(report("line_us"), "179861");  // 2,072 x 86.8 us
  EXPECT_EQ(report("idle_us"), "0");
  EXPECT_EQ(report("gaps"), "[]");
  // The virtual clock only moved as far as the wire needed.
  EXPECT_EQ(clock->nowNs() / 1000, 179'861u);
}

TEST_F(SimWire, AFullQueueSleepsInOneGoUntilTheLowWaterMark) {
  const uint32_t capacity = device->queueCapacity();
  const uint32_t lowWater = device->queueLowWater();
  EXPECT_EQ(capacity, 299u);  // about 26 ms at 115,200
  EXPECT_EQ(lowWater, 34u);   // about 3 ms
  send(capacity);
  EXPECT_EQ(clock->nowNs(), 0u);  // all taken without waiting
  EXPECT_EQ(clock->sleeps(), 0u);
  EXPECT_TRUE(device->readyForByte());
  // One sleep, until the low water mark was left on the wire: 23 ms of room.
  EXPECT_EQ(clock->sleeps(), 1u);
  EXPECT_NEAR(clock->nowNs() / 1000.0, (capacity - lowWater) * kFrameUs, 0.01);
  EXPECT_GE((capacity - lowWater) * kFrameUs, 22'900);
  EXPECT_FALSE(device->lineIdle());
  device->drain();
  EXPECT_TRUE(device->lineIdle());
  EXPECT_NEAR(clock->nowNs() / 1000.0, capacity * kFrameUs, 0.01);
}

// What the link does for every byte of a download, at register level: read
// LSR until THRE, then write THR. Counts what that costs on the clock.
TEST_F(SimWire, ADownloadLooksAtTheClockOncePerBatchAndWakesOncePer20Ms) {
  Uart16550 uart(*device);
  constexpr size_t kBytes = 131'870;  // a 128 KB download's line bytes
  const uint32_t capacity = device->queueCapacity();
  size_t lsrReads = 0;
  double aheadUs = 0;
  for (size_t i = 0; i < kBytes; ++i) {
    do {
      ++lsrReads;
    } while ((uart.read(5) & 0x20) == 0);
    // Handed over but not yet off the wire, which started at 0 and has run
    // without a break: never more than the queue.
    const double leftUs = static_cast<double>(i) * kFrameUs - clock->nowNs() / 1000.0;
    aheadUs = std::max(aheadUs, leftUs);
    uart.write(0, static_cast<uint8_t>(i));
  }
  device->drain();
  const double lineUs = kBytes * kFrameUs;
  EXPECT_EQ(report("line_us"), std::to_string(static_cast<uint64_t>(lineUs + 0.5)));
  EXPECT_EQ(report("idle_us"), "0");
  EXPECT_EQ(lsrReads, kBytes);  // every poll found THRE: the sleeps happen inside it
  EXPECT_LE(aheadUs, capacity * kFrameUs);
  EXPECT_LE(aheadUs, 26'000);
  const uint64_t batches = static_cast<uint64_t>(lineUs / 20'000) + 2;
  EXPECT_LE(clock->sleeps(), batches);
  EXPECT_LE(clock->reads() - kBytes, batches + 2);  // less the test's own, one per byte
}

TEST_F(SimWire, LineStatusShowsTheQueueWithoutAskingTheClockPerByte) {
  Uart16550 uart(*device);
  EXPECT_EQ(uart.read(5), 0x60);  // THRE and TEMT: nothing sent yet
  uart.write(0, 0x02);
  EXPECT_EQ(uart.read(5), 0x20);  // THRE only: the byte is on the wire
  uart.write(0, 0xFD);
  const uint64_t reads = clock->reads();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(uart.read(5), 0x20);
    uart.write(0, 0x00);
  }
  EXPECT_EQ(clock->reads(), reads);
  // A sender that waits for TEMT keeps polling, and sees the line go idle.
  clock->advanceMicroseconds(20'000);
  uint64_t waitedUs = 20'000;
  uint8_t lsr = 0;
  for (int i = 0; i < 30 && lsr != 0x60; ++i) {
    lsr = uart.read(5);
    clock->advanceMicroseconds(1'000);
    waitedUs += 1'000;
  }
  EXPECT_EQ(lsr, 0x60);
  uart.write(0, 0x00);
  device->drain();
  EXPECT_EQ(uart.read(5), 0x60);
  // The bytes taken on credit went on the wire no earlier than that look:
  // the line shows at least the idle time that really was, at most the wait.
  const double idleUs = std::stod(report("idle_us"));
  EXPECT_GE(idleUs, 20'000 - 102 * kFrameUs);
  EXPECT_LE(idleUs, waitedUs);
}

// A sender that stops for longer than the queue lasts leaves the line idle;
// the bytes it had taken on credit show that idle time, they never start
// before they were handed over.
TEST_F(SimWire, ASenderThatStallsShowsAsIdleLine) {
  send(10);
  clock->advanceMicroseconds(30'000);
  send(1);
  device->drain();
  const uint64_t lineUs = std::stoull(report("line_us"));
  const uint64_t idleUs = std::stoull(report("idle_us"));
  EXPECT_GE(lineUs, static_cast<uint64_t>(30'000 + kFrameUs));
  EXPECT_GE(idleUs, static_cast<uint64_t>(30'000 - 11 * kFrameUs));
  EXPECT_EQ(lineUs, static_cast<uint64_t>(11 * kFrameUs + idleUs + 0.5));
}

// The bytes taken on credit go on the wire at a hand-over: a sender that then
// stalls (the disk) before its drain leaves no idle line behind them.
TEST_F(SimWire, AHandOverPutsTheBytesTakenOnTheWireAtOnce) {
  send(100);
  device->handOver();
  clock->advanceMicroseconds(30'000);
  device->drain();
  EXPECT_EQ(report("idle_us"), "0");
  EXPECT_EQ(report("line_us"), std::to_string(static_cast<uint64_t>(100 * kFrameUs + 0.5)));
  EXPECT_EQ(clock->nowNs() / 1000, 30'000u);  // nothing left to wait for
}

TEST_F(SimWire, PausesAfterADrainShowAsGaps) {
  struct Case {
    uint64_t pauseUs;
    bool gap;
  };
  const Case cases[] = {
      {196'608, true}, {65'536, true}, {1'001, true}, {1'000, false}, {10, false}};
  uint64_t idleUs = 0;
  std::string gaps;
  size_t index = 2;
  send(2);
  for (const Case& c : cases) {
    device->drain();
    clock->advanceMicroseconds(c.pauseUs);
    send(2);
    idleUs += c.pauseUs;
    if (c.gap) {
      gaps += std::string(gaps.empty() ? "" : ",") + "[" + std::to_string(index) + "," +
              std::to_string(c.pauseUs) + "]";
    }
    index += 2;
  }
  EXPECT_EQ(report("gaps"), "[" + gaps + "]");
  EXPECT_EQ(report("idle_us"), std::to_string(idleUs));
  EXPECT_EQ(report("line_us"), std::to_string(static_cast<uint64_t>(12 * kFrameUs + idleUs + 0.5)));
}

TEST_F(SimWire, APauseWithoutDrainOverlapsTheQueuedBytes) {
  send(20);
  clock->advanceMicroseconds(1'000);  // less than the 1,736 us still queued
  send(1);
  EXPECT_EQ(report("idle_us"), "0");
  EXPECT_EQ(report("gaps"), "[]");
}

TEST_F(SimWire, DsrWhileDtrAndRtsAreRaisedAndEachSampleIsReported) {
  EXPECT_FALSE(device->dsr());
  device->setModemLines(true, true);
  EXPECT_TRUE(device->dsr());
  device->setModemLines(true, false);
  EXPECT_FALSE(device->dsr());
  EXPECT_EQ(report("dsr_samples"), "[false,true,false]");
}

TEST_F(SimWire, ReportHoldsEveryFieldInOrder) {
  Uart16550 uart(*device);
  uart.write(4, 0x03);
  uart.read(6);
  uart.write(4, 0x00);
  uart.write(2, 0x00);
  uart.write(0, 0x02);
  uart.write(0, 0xFD);
  device->finish(FinishMode::Drain);
  const std::string json = device->reportJson();
  size_t at = 0;
  for (const char* name : {"baud", "format", "fifo", "writes", "dsr_samples", "bytes", "gaps",
                           "line_us", "idle_us", "events", "errors", "target", "memory"}) {
    const size_t next = json.find("\n  \"" + std::string(name) + "\": ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next + 1;
  }
  EXPECT_EQ(json.substr(0, 2), "{\n");
  EXPECT_EQ(json.substr(json.size() - 4), "\"\n}\n");
  EXPECT_EQ(report("fifo"), "false");
  EXPECT_EQ(report("writes"), "[[4,3],[4,0],[2,0]]");
  EXPECT_EQ(report("bytes"), "\"02fd\"");
  EXPECT_EQ(report("target"), "\"reset\"");
  EXPECT_EQ(report("memory"), "\"" + std::string(2 * 131'072, 'f') + "\"\n}\n");
}

TEST_F(SimWire, ReportListsBlocksAndErrors) {
  const uint8_t frames[] = {0x03, 0xFC, 0x09, 0xF6};
  for (uint8_t b : frames) device->transmit(b);
  send(1028);              // four packets of zeros, each with its sum 0x00
  device->transmit(0x09);  // a code whose complement never comes
  device->finish(FinishMode::Drain);
  EXPECT_EQ(report("events"),
            "[{\"index\":0,\"kind\":\"pair\",\"code\":3},"
            "{\"index\":2,\"kind\":\"block\",\"address\":0,\"written\":true}]");
  EXPECT_EQ(report("errors"),
            "[{\"index\":1032,\"text\":\"frame cut short: code 0x09 without its complement\"}]");
}

TEST_F(SimWire, UnprogrammedLineReportsNoRate) {
  SimDevice fresh(SimDevice::Options{});
  EXPECT_EQ(field(fresh.reportJson(), "baud"), "0");
  EXPECT_EQ(field(fresh.reportJson(), "format"), "\"\"");
}

TEST_F(SimWire, FinishWritesTheReportOnceAndStopsTheLine) {
  char pattern[] = "/tmp/tavo-sim-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  SimDevice::Options options;
  options.clock = clock;
  options.reportPath = dir + "/report.json";
  SimDevice sim(options);
  sim.transmit(0x01);
  sim.transmit(0xFE);
  sim.finish(FinishMode::Discard);
  EXPECT_EQ(clock->nowNs(), 0u);  // no wait for the wire
  sim.transmit(0x02);             // after the end: nothing more goes out
  sim.finish(FinishMode::Drain);
  std::ifstream file(options.reportPath);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), sim.reportJson());
  EXPECT_EQ(field(text.str(), "bytes"), "\"01fe\"");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The end of a job drains with its last bytes still on the wire: the report
// is written then, and the run's end rewrites it only if something changed.
TEST_F(SimWire, AReportWrittenAtADrainIsRewrittenOnlyWhenSomethingChanged) {
  char pattern[] = "/tmp/tavo-sim-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/report.json";
  auto slurp = [&] {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  for (bool changeAfter : {false, true}) {
    SimDevice::Options options;
    options.clock = clock;
    options.reportPath = path;
    SimDevice sim(options);
    sim.transmit(0x02);
    sim.transmit(0xFD);
    sim.drain();  // 174 us of line left: too little to write the report then
    EXPECT_FALSE(std::filesystem::exists(path));
    for (int i = 0; i < 30; ++i) {
      sim.transmit(0x02);
      sim.transmit(0xFD);
    }
    sim.drain();  // 5.2 ms of line left
    ASSERT_TRUE(std::filesystem::exists(path)) << changeAfter;
    EXPECT_EQ(slurp(), sim.reportJson());
    std::filesystem::remove(path);
    if (changeAfter) sim.transmit(0x05);
    sim.finish(FinishMode::Drain);
    EXPECT_EQ(std::filesystem::exists(path), changeAfter);
    if (changeAfter) {
      EXPECT_EQ(slurp(), sim.reportJson());
      EXPECT_EQ(field(slurp(), "errors"),
                "[{\"index\":62,\"text\":\"frame cut short: code 0x05 without its "
                "complement\"}]");
    }
    std::filesystem::remove(path);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST_F(SimWire, AReportThatCannotBeWrittenGetsOneLine) {
  SimDevice::Options options;
  options.reportPath = "/nonexistent/dir/report.json";
  options.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
  SimDevice sim(options);
  sim.setModemLines(true, true);  // the run uses the port: the report is its to write
  sim.finish(FinishMode::Drain);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0],
            "/nonexistent/dir/report.json: cannot write the simulator's report: No such file or "
            "directory");
}

// The report never goes through a link that another user planted where
// anyone may create files; the file it names stays as it was.
TEST_F(SimWire, AReportPathThatAnotherUserLinkedIsNotFollowed) {
  if (const std::string why = testing::anotherUserMissing(); !why.empty()) GTEST_SKIP() << why;
  char pattern[] = "/tmp/tavo-sim-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "victim";
  const std::string path = dir + "/report.json";
  ASSERT_EQ(testing::plantLink(victim, path), "");
  SimDevice::Options options;
  options.reportPath = path;
  options.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
  SimDevice sim(options);
  sim.setModemLines(true, true);  // the run uses the port: the report is its to write
  sim.finish(FinishMode::Drain);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], path + ": cannot write the simulator's report: the symbolic link " +
                                path + " was made by user " +
                                std::to_string(testing::kAnotherUser) +
                                " in a directory where anyone may create files, so it is not "
                                "followed");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A FIFO with no reader waits for one, but not once the run is being stopped.
TEST_F(SimWire, AReportToAFifoNobodyReadsIsGivenUpWhenTheRunStops) {
  char pattern[] = "/tmp/tavo-sim-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string path = dir + "/report.json";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  SimDevice::Options options;
  options.reportPath = path;
  options.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
  options.interrupted = [] { return true; };
  SimDevice sim(options);
  sim.setModemLines(true, true);
  sim.finish(FinishMode::Drain);  // returns: no reader is waited for
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0],
            path + ": cannot write the simulator's report: No such device or address");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(SimDevice, UnpacedRunsAtTheLineRateInVirtualTime) {
  auto device = SimDevice::unpaced("");
  device->configure(k115200);
  for (int i = 0; i < 100'000; ++i) {
    while (!device->readyForByte()) {
    }
    device->transmit(0x00);
  }
  device->finish(FinishMode::Drain);
  const std::string report = device->reportJson();
  EXPECT_EQ(field(report, "line_us"),
            std::to_string(static_cast<uint64_t>(100'000 * kFrameUs + 0.5)));
  EXPECT_EQ(field(report, "gaps"), "[]");
}

// On the real clock a drain cannot end before the wire does.
TEST(SimDevice, RealTimeDrainWaitsForTheWire) {
  SimDevice::Options options;
  options.clock = std::make_shared<MonotonicClock>();
  auto device = std::make_unique<SimDevice>(std::move(options));
  device->configure(k115200);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    while (!device->readyForByte()) {
    }
    device->transmit(0x55);
  }
  device->drain();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
            static_cast<int64_t>(100 * kFrameUs));
  EXPECT_TRUE(device->lineIdle());
}

// One load as the line carries it, with what the report keeps of it: the
// command pairs with a pause, a block, a block with a bad sum and a bad
// complement that is hunted through.
std::vector<uint8_t> loadStream() {
  std::vector<uint8_t> bytes = {0x02, 0xFD, 0x03, 0xFC, 0x7E, 0x81, 0x07, 0xF8};
  for (int block = 0; block < 2; ++block) {
    bytes.insert(bytes.end(), {0x09, 0xF6});
    for (int packet = 0; packet < 4; ++packet) {
      uint8_t sum = 0;
      for (int i = 0; i < 256; ++i) {
        const auto b = static_cast<uint8_t>(i * 7 + packet + block);
        bytes.push_back(b);
        sum = static_cast<uint8_t>(sum + b);
      }
      bytes.push_back(block == 1 ? static_cast<uint8_t>(sum + 1) : sum);
    }
  }
  bytes.insert(bytes.end(), {0x05, 0x00, 0x33, 0x04, 0xFB, 0x05, 0xFA});
  return bytes;
}

// A load as a run makes it: the lines raised, DSR read, the registers set,
// the stream sent; `pause` runs where the run pauses on the wire.
void oneLoad(SimDevice& sim, const std::function<void()>& pause) {
  sim.setModemLines(true, true);
  (void)sim.dsr();
  sim.registerWritten(3, 0x83);
  sim.registerWritten(3, 0x03);
  sim.configure(k115200);
  const std::vector<uint8_t> stream = loadStream();
  for (size_t i = 0; i < stream.size(); ++i) {
    if (i == 2 && pause) pause();
    sim.transmit(stream[i]);
  }
  sim.setModemLines(false, false);
}

// Over a long watch the simulator stays on the line: what it holds of the
// line's history is what its report needs, and without a report it holds
// none, however many loads go by.
TEST(SimHistory, WithoutAReportTheHistoryStaysBoundedOverManyLoads) {
  constexpr int kLoads = 40;
  char pattern[] = "/tmp/tavo-sim-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  for (const std::string& report : {std::string(), dir + "/report.json"}) {
    // The wiring a run takes from TAVO_COMn; the bytes go out as fast as
    // they come, so that nothing here waits for the wire.
    std::unique_ptr<SerialDevice> device = PcPorts::deviceFor("sim:" + report);
    auto* sim = dynamic_cast<SimDevice*>(device.get());
    ASSERT_NE(sim, nullptr);
    oneLoad(*sim, {});
    const size_t afterOne = sim->historyBytes();
    for (int load = 1; load < kLoads; ++load) oneLoad(*sim, {});
    const size_t afterMany = sim->historyBytes();
    if (report.empty()) {
      EXPECT_EQ(afterMany, afterOne);
      EXPECT_LT(afterOne, size_t{1024});
    } else {
      // The report shows every byte of every load.
      EXPECT_GE(afterMany, kLoads * loadStream().size());
    }
    sim->finish(FinishMode::Discard);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The same on virtual time, with the pauses that make the report's gaps, and
// the report's fields as kept when it is to be shown.
TEST(SimHistory, EachKindOfHistoryIsKeptOnlyForAReport) {
  for (bool keep : {false, true}) {
    auto clock = std::make_shared<ManualClock>();
    SimDevice::Options options;
    options.clock = clock;
    options.keepHistory = keep;
    SimDevice sim(options);
    const auto pause = [&clock] { clock->advanceMicroseconds(196'608); };
    oneLoad(sim, pause);
    const size_t afterOne = sim.historyBytes();
    for (int load = 1; load < 25; ++load) oneLoad(sim, pause);
    const std::string json = sim.reportJson();
    if (keep) {
      EXPECT_GE(sim.historyBytes(), 25 * loadStream().size());
      EXPECT_EQ(field(json, "dsr_samples").size(), 1 + 25 * 5);  // "true," each, in brackets
      EXPECT_NE(field(json, "gaps"), "[]");
      EXPECT_NE(field(json, "events"), "[]");
      EXPECT_NE(field(json, "errors"), "[]");
    } else {
      EXPECT_EQ(sim.historyBytes(), afterOne) << "after 25 loads";
      EXPECT_LT(afterOne, size_t{1024});
      // What the emulator holds stays whole.
      EXPECT_EQ(field(json, "target"), "\"running\"");
      EXPECT_NE(field(json, "memory").substr(0, 10), "\"ffffffff");
    }
  }
}

}  // namespace
}  // namespace tavo
