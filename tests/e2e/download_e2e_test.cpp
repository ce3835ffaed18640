/*
 * Runs the program on small scratch directories and checks what reached a simulated serial line.
 * The usual path is to write an image, run with DOS-style options, then parse the JSON report for
 * the bytes sent, the idle gaps and the emulator memory, next to the screen text and the saved
 * tavo.set. Runs of one SimRun share its directory and report path, so a report has to be read
 * before the next run. Expected sizes rest on one sum: 1030 line bytes for every 1024 image bytes,
 * plus 12 for an ordinary download.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e.h"
#include "support/frames.h"

namespace tavo::testing {
namespace {

// The pause before byte `index`, in microseconds; 0 when the line was not idle there. A
// loaded machine may add short idle stretches elsewhere on a real-time wire; the exact
// gaps are checked on virtual time.
double pauseBefore(const Json& report, size_t index) {
  // Each gap is a pair of byte index and length. An index without an entry yields 0, which fails
  // the callers' lower bounds instead of passing unnoticed.
  for (const Json& gap : report["gaps"].array) {
    if (static_cast<size_t>(gap[0].integer()) == index) return gap[1].number;
  }
  return 0;
}

// The bar is the fourth screen row. With fewer rows the result is empty, so a comparison fails, or
// substr throws when it starts past the end, instead of reading outside the vector.
std::u32string progressRow(const RunResult& r) {
  const auto rows = screenRows(r.out);
  return rows.size() >= 4 ? rows[3] : std::u32string();
}

TEST(DownloadEndToEnd, A2716ImageOnCom1IsTheExactLineWithItsPauses) {
  SimRun sim(1);
  const auto image = patternedImage(2048);
  sim.dir.write("IMG.bin", image);
  const RunResult r = sim.run({"IMG", "/2716", "/1"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Json report = sim.report();

  std::vector<uint8_t> wire;
  for (uint8_t code : {0x02, 0x03, 0x07, 0x7E}) addPair(wire, code);
  addBlock(wire, &image[0]);
  addBlock(wire, &image[1024]);
  for (uint8_t code : {0x04, 0x05}) addPair(wire, code);
  // Four pairs make 8 bytes, two blocks 2 * 1030 and two closing pairs 4, together 2072. The size
  // is asserted first so that a change in the frame helpers shows up here and not as a vague
  // mismatch.
  ASSERT_EQ(wire.size(), 2072u);
  EXPECT_TRUE(fromHex(report["bytes"].string) == wire) << "the line differs";

  // The two pauses, no shorter than asked.
  EXPECT_GE(pauseBefore(report, 2), 196608);
  // Byte 8 is the first byte of the first block, so this pause lies between the four opening pairs
  // and the data.
  EXPECT_GE(pauseBefore(report, 8), 65536);

  EXPECT_EQ(report["baud"].integer(), 115200);
  EXPECT_EQ(report["format"].string, "8N1");
  EXPECT_TRUE(report["errors"].array.empty());
  EXPECT_EQ(report["target"].string, "running");
  const auto memory = fromHex(report["memory"].string);
  ASSERT_EQ(memory.size(), 131072u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));

  // The line set-up, after the probe's modem control writes.
  const Json& writes = report["writes"];
  // Only the first eight writes are compared and more may follow. The assertion keeps the indexing
  // below in range.
  ASSERT_GE(writes.array.size(), 8u);
  // Offsets and values are those of a 16550 UART. Setting bit 7 of register 3 (0x83) turns
  // registers 0 and 1 into the divisor latch, where 1 gives 115200 baud. Writing 0x03 clears that
  // bit and leaves 8N1, so the next write to register 1 reaches the interrupt enables. The order
  // therefore matters as much as the values.
  const std::vector<std::pair<int, int>> expected = {{4, 0x03}, {4, 0x00}, {3, 0x83}, {0, 0x01},
                                                     {1, 0x00}, {3, 0x03}, {1, 0x00}, {2, 0xC7}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(writes[i][0].integer(), expected[i].first) << i;
    EXPECT_EQ(writes[i][1].integer(), expected[i].second) << i;
  }
}

TEST(DownloadEndToEnd, A100000ByteImageAsA27010GoesInTwoBanks) {
  SimRun sim(2);
  const auto image = patternedImage(100000, 7);
  sim.dir.write("BIG.BIN", image);
  const RunResult r = sim.run({"BIG.BIN", "/27010", "/2"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Json report = sim.report();
  const auto bytes = fromHex(report["bytes"].string);
  // 100000 bytes need 98 blocks: 98 * 1030 = 100940, plus the usual 12 and 2 more for the bank
  // switch.
  ASSERT_EQ(bytes.size(), 100954u);
  // 64 blocks of bank 0, then 07 F8 and its pause, then 34 blocks of bank 1.
  const size_t bank1Pair = 8 + 64 * 1030;
  EXPECT_EQ(bytes[bank1Pair], 0x07);
  EXPECT_EQ(bytes[bank1Pair + 1], 0xF8);
  EXPECT_GE(pauseBefore(report, bank1Pair + 2), 65536);
  // The last block of bank 1 ends in 352 fill bytes before its last sum.
  const size_t lastBlock = bank1Pair + 2 + 33 * 1030;
  EXPECT_EQ(bytes[lastBlock], 0x09);
  // Counting from the end, this skips the two closing pairs (4 bytes) and the last sum (1), then
  // takes 256 data bytes. The 34 blocks hold 34816 bytes for the remaining 34464, so these 256 lie
  // wholly within the fill.
  EXPECT_TRUE(std::all_of(bytes.end() - 4 - 1 - 256, bytes.end() - 4 - 1,
                          [](uint8_t b) { return b == 0; }));
  const auto memory = fromHex(report["memory"].string);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
  EXPECT_TRUE(report["errors"].array.empty());
  // 49 ticks over 49 extent marks, of a scale of 64.
  const std::u32string row = progressRow(r);
  EXPECT_EQ(row.substr(0, 2 + 49 + 15),
            U"│ " + std::u32string(49, U'█') + std::u32string(15, U'='));
}

TEST(DownloadEndToEnd, MirrorModeFillsTheEmulatorWith32CopiesOfA2716) {
  SimRun sim(3);
  const auto image = patternedImage(1000, 3);
  sim.dir.write("M.bin", image);
  const RunResult r = sim.run({"M", "/16", "/3", "/a"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Json report = sim.report();
  // 32 copies of 2048 bytes fill 64 blocks, or 65920 line bytes. Only 10 more go out here, against
  // 12 in an ordinary download.
  EXPECT_EQ(fromHex(report["bytes"].string).size(), 65930u);
  const auto memory = fromHex(report["memory"].string);
  std::vector<uint8_t> copy(image);
  // The 1000-byte image is padded with zeros to the full 2048 of the chip, and it is this padded
  // copy that repeats.
  copy.resize(2048, 0x00);
  for (size_t c = 0; c < 32; ++c) {
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), memory.begin() + static_cast<long>(c * 2048)))
        << c;
  }
  EXPECT_EQ(progressRow(r).substr(2, 65), std::u32string(64, U'█') + U' ');
  // Mirror mode is not remembered.
  EXPECT_EQ(sim.dir.read("tavo.set")[85], 1);
}

TEST(DownloadEndToEnd, TheRom27DownloadWritesItsSettingsAndRepeats) {
  SimRun sim(2);
  const auto image = patternedImage(20000, 27);
  sim.dir.write("ROM27.bin", image);
  // Starting from an empty settings file means the record compared below comes from this run.
  sim.dir.write("tavo.set", {});
  const RunResult first = sim.run({"ROM27", "/27256", "/2"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings());
  const auto rows = screenRows(first.out);
  ASSERT_EQ(rows.size(), 5u) << first.out;
  EXPECT_EQ(rows[1].substr(0, 17), U"│ File: ROM27.bin");
  EXPECT_EQ(rows[1].substr(50, 5), U"20000");
  EXPECT_EQ(rows[1].substr(65, 5), U"27256");
  EXPECT_EQ(rows[1].substr(73, 6), U"COM2 │");
  EXPECT_EQ(rows[3].substr(0, 35),
            U"│ " + std::u32string(20, U'█') + std::u32string(12, U'-') + U" ");
  const std::string firstLine = sim.report()["bytes"].string;
  // The report holds two hex digits per byte, and 20000 bytes round up to 20 blocks.
  EXPECT_EQ(firstLine.size(), 2 * (12u + 20 * 1030));

  // Without arguments, file, type and port can come only from the tavo.set of the first run.
  const RunResult again = sim.run({});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(sim.report()["bytes"].string, firstLine);
  EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings());
}

TEST(DownloadEndToEnd, StandAloneCommandsReachTheEmulator) {
  // Each command is one pair, the code and its complement: 01 and FE add up to FF.
  const std::pair<const char*, std::string> commands[] = {
      {"/R", "01fe"}, {"/D", "02fd"}, {"/E", "05fa"}, {"/F", "08f7"}};
  for (const auto& [option, line] : commands) {
    SimRun sim(2);
    sim.dir.write("ROM27.bin", patternedImage(20000));
    // The options name no port, so the saved settings must point to COM2, where the simulator is.
    sim.dir.write("tavo.set", rom27Settings());
    const RunResult r = sim.run({option});
    EXPECT_EQ(r.status, 0) << option << r.err;
    EXPECT_EQ(r.out, "") << option;
    std::string bytes = sim.report()["bytes"].string;
    std::transform(bytes.begin(), bytes.end(), bytes.begin(), ::tolower);
    EXPECT_EQ(bytes, line) << option;
    EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings()) << option;
  }
}

// Two ports wired to the simulator, a run on COM1: the report of COM2, from an
// earlier run there, is left byte for byte, whatever the run on COM1 did.
TEST(DownloadEndToEnd, ARunOnOnePortLeavesTheOtherSimulatorsReportAsItWas) {
  const std::vector<std::vector<std::string>> runs = {
      {"rom", "/2716", "/1"}, {"/R"}, {"/x"}, {"missing", "/2716", "/1"}};
  for (const auto& args : runs) {
    SimRun sim(1);
    sim.env["TAVO_COM2"] = "sim:" + (sim.dir.path() / "two.json").string();
    sim.dir.write("rom.bin", patternedImage(2048));
    sim.dir.write("ROM27.bin", patternedImage(20000));
    const RunResult earlier = sim.run({"rom", "/2716", "/2"});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    const std::vector<uint8_t> two = sim.dir.read("two.json");
    // The memory dump alone takes two hex digits for each of 131072 bytes, so a shorter file would
    // not be a full report worth comparing.
    ASSERT_GT(two.size(), 2 * 131'072u);
    // ROM27.bin on COM1 for the command.
    std::vector<uint8_t> onCom1 = rom27Settings();
    onCom1[1] = 0x03;  // the port field: 0x3F0, COM1
    // This has to follow the earlier run, which saved COM2 as its port.
    sim.dir.write("tavo.set", onCom1);
    const RunResult r = sim.run(args);
    EXPECT_EQ(sim.dir.read("two.json"), two) << args[0] << r.err;
    // The other two runs are meant to fail, so only the untouched COM2 report is checked for them.
    if (args[0] == "rom" || args[0] == "/R") {
      EXPECT_EQ(r.status, 0) << args[0] << r.err;
      EXPECT_NE(sim.report()["bytes"].string, "") << args[0];
    }
  }
}

TEST(DownloadEndToEnd, MissingDeviceIsNotConnectedWithItsReasonOnStandardError) {
  ScratchDir dir;
  // No port is rewired to a simulator here, so COM4 leads to a device that does not exist.
  auto env = quietPorts(dir);
  dir.write("ROM27.bin", patternedImage(100));
  const RunResult r = runTavo(TAVO_BINARY, dir, {"ROM27", "/16", "/4"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(screenRows(r.out).at(0), U"Error: emulator not connected to defined serial port");
  EXPECT_NE(r.err.find("no-such-COM4"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // A failed download must not create a settings file.
  EXPECT_FALSE(dir.exists("tavo.set"));
}

}  // namespace
}  // namespace tavo::testing
