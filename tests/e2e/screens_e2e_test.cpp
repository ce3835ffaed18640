/*
 * Runs the program without a terminal against a simulated port and compares its captured output,
 * exit status and files with what a user should get. Each case builds a SimRun, puts the image and
 * settings files into its directory, and only then runs the command line, since the program finds
 * them there. The output is split into screen rows and matched against the shared help box rows.
 * Some tests also check that the settings file is left as it was and that no bytes went out.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace tavo::testing {
namespace {

TEST(ScreensEndToEnd, IllegalOptionShowsTheMessageAndTheFilledHelpBox) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(20000));
  sim.dir.write("tavo.set", rom27Settings());
  const RunResult r = sim.run({"/x"});
  EXPECT_EQ(r.status, 1);
  const auto rows = screenRows(r.out);
  // One message row plus the ten rows of the help box, so box row i is found at rows[i + 1].
  ASSERT_EQ(rows.size(), 11u) << r.out;
  EXPECT_EQ(rows[0], U"Error in command line: illegal parameter(s)");
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(rows[i + 1] == kHelpRows[i]) << "row " << i + 1;
  EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings());
  // Passes with no report at all or with one whose bytes are empty; the && keeps a missing report
  // from being read.
  EXPECT_FALSE(sim.dir.exists("report.json") && !sim.report()["bytes"].string.empty());
}

TEST(ScreensEndToEnd, HelpOnRequestSucceedsAndSendsNothing) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(20000));
  sim.dir.write("tavo.set", rom27Settings());
  const RunResult r = sim.run({"/?"});
  EXPECT_EQ(r.status, 0);
  const auto rows = screenRows(r.out);
  // Without a message row the box starts at row 0, so indexes match kHelpRows directly.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_TRUE(rows[8] == kHelpRows[8]);
  EXPECT_EQ(sim.report()["bytes"].string, "");
}

TEST(ScreensEndToEnd, OutcomesAndExitStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // 0 still counts as a value, so the empty image case writes a file of no bytes.
    std::optional<size_t> imageSize;  // none: no image file at all
    bool settings;
    int status;
    std::u32string firstRow;
  };
  const Case cases[] = {
      {"nothing at all",
       {},
       std::nullopt,
       false,
       1,
       U"Error reading binary file: file does not exist"},
      {"empty image", {"ROM27", "/16", "/2"}, 0, false, 1, U""},
      {"too long",
       {"ROM27", "/16", "/2"},
       2049,
       false,
       1,
       U"Error: file too long for defined type of eprom"},
      {"no type", {"ROM27", "/2"}, 100, false, 1, U"Error: EPROM type not defined"},
      {"no port", {"ROM27", "/16"}, 100, false, 1, U"Error: serial port not defined"},
      {"command and name",
       {"ROM27", "/R"},
       100,
       false,
       1,
       U"Error: can't accept command /R|/D|/E|/F and filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimRun sim(2);
    if (c.imageSize) sim.dir.write("ROM27.bin", patternedImage(*c.imageSize));
    const RunResult r = sim.run(c.args);
    EXPECT_EQ(r.status, c.status);
    const auto rows = screenRows(r.out);
    // An empty firstRow demands no output whatsoever, not just a blank first row.
    if (c.firstRow.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_FALSE(rows.empty());
      EXPECT_TRUE(rows[0] == c.firstRow);
    }
    EXPECT_FALSE(sim.dir.exists("tavo.set"));
  }
}

TEST(ScreensEndToEnd, ReadOnlySettingsFileIsRefusedEvenForRoot) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(20000));
  sim.dir.write("tavo.set", rom27Settings());
  // Must follow the write, which needs a writable file. Root can open a file despite mode 0444, so
  // there the refusal has to come from the mode itself.
  chmod((sim.dir.path() / "tavo.set").c_str(), 0444);
  const RunResult r = sim.run({"/?"});
  EXPECT_EQ(r.out, "Error reading settings file TAVO.SET\n");
  EXPECT_EQ(r.status, 1);
}

TEST(ScreensEndToEnd, EscapeBytesInASavedNameNeverReachTheTerminalAsControls) {
  SimRun sim(2);
  std::vector<uint8_t> settings = rom27Settings();
  const uint8_t name[] = {'A', 0x1B, '[', '2', 'J', 0x07, 0x08, '.', 'b'};
  // The name field starts at offset 2. These 9 bytes exactly cover the 9 of ROM27.bin, so the
  // stored length at offset 82 still holds.
  std::copy(std::begin(name), std::end(name), settings.begin() + 2);
  sim.dir.write("tavo.set", settings);
  sim.dir.write(std::string(reinterpret_cast<const char*>(name), sizeof name), patternedImage(100));
  const RunResult r = sim.run({"/?"});
  EXPECT_EQ(r.out.find('\x1B'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_EQ(r.out.find('\x08'), std::string::npos);
  const auto rows = screenRows(r.out);
  ASSERT_EQ(rows.size(), 10u);
  // The name begins at column 8, and each control byte takes one cell as a glyph, so 9 bytes fill
  // 9 columns.
  EXPECT_EQ(rows[8].substr(8, 9), U"A←[2J•◘.b");
}

}  // namespace
}  // namespace tavo::testing
