// Whole runs against the emulator simulator in-process, on the virtual time
// of the in-memory host: the wire's times are exact, so the report's pauses
// are the sequence's own to the microsecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "run/run_sequence.h"
#include "run/simulator_on_com2.h"

namespace tavo {
namespace {

using testing::Json;

struct SimulatedRun {
  MemoryHost host;
  SimulatorOnCom2 com2{host};

  Json run(const std::string& tail) {
    host.tail = tail;
    auto state = std::make_unique<RunState>();
    runSequence(host, *com2.ports, *state);
    com2.ports->finish();
    return com2.report();
  }
};

TEST(RunWithSimulator, TheRom27DownloadOnVirtualTime) {
  SimulatedRun r;
  r.host.files["ROM27.bin"].bytes.assign(20000, 0x5A);
  const Json report = r.run(" ROM27 /27256 /2");
  EXPECT_EQ(r.host.exit, RunExit::Done);
  const size_t bytes = 12 + 20 * 1030;
  EXPECT_EQ(report["bytes"].string.size(), 2 * bytes);
  // The probe's wait comes before the first byte, so only the sequence's pauses show.
  const Json& gaps = report["gaps"];
  ASSERT_EQ(gaps.array.size(), 2u);
  EXPECT_EQ(gaps[0][0].integer(), 2);
  EXPECT_EQ(gaps[0][1].integer(), 196608);
  EXPECT_EQ(gaps[1][0].integer(), 8);
  EXPECT_EQ(gaps[1][1].integer(), 65536);
  EXPECT_EQ(report["idle_us"].integer(), 196608 + 65536);
  // 10 bit times a byte at 115,200 baud, back to back.
  EXPECT_NEAR(report["line_us"].number, bytes * 1e7 / 115200 + 262144, 1.0);
  EXPECT_TRUE(report["errors"].array.empty());
  EXPECT_EQ(report["target"].string, "running");
}

TEST(RunWithSimulator, StandAloneCommandsDriveTheTarget) {
  for (const auto& [option, target] : {std::pair{" /D", "reset"}, std::pair{" /E", "running"}}) {
    SimulatedRun r;
    r.host.files["ROM27.bin"].bytes.assign(100, 1);
    SettingsRecord saved;
    const std::string name = "ROM27.bin";
    std::copy(name.begin(), name.end(), saved.fileName.begin());
    saved.nameLength = 9;
    saved.port = kCom2;
    saved.epromType = 1;
    const RecordBytes bytes = encodeRecord(saved);
    r.host.files["tavo.set"].bytes.assign(bytes.begin(), bytes.end());
    const Json report = r.run(option);
    EXPECT_EQ(report["target"].string, target) << option;
    EXPECT_TRUE(report["errors"].array.empty()) << option;
  }
}

}  // namespace
}  // namespace tavo
