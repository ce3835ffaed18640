// The real binary on a real terminal: an 80x25 tmux pane with an
// interactive shell, read back as the user sees it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/tmux_pane.h"

namespace tavo::testing {
namespace {

using std::chrono::seconds;

// The 1K transfer box after ROM27.bin (20,000 bytes) went out as a 27256:
// 32 capacity marks, the first 20 ticked.
const std::u32string kTransferRows[5] = {
    U"┌──────────────────────────────────────────┬────────────┬──────────────┬──────┐",
    U"│ File: ROM27.bin                          │ Len: 20000 │ EPROM: 27256 │ COM2 │",
    U"├──────────────────────────────────────────┴────────────┴──────────┬───┴──────┤",
    U"│ " + std::u32string(20, U'█') + std::u32string(12, U'-') + std::u32string(33, U' ') +
        U"│ block=1K │",
    U"└──────────────────────────────────────────────────────────────────┴──────────┘",
};

// The note on standard error that names the word "/x" stopped at. On a live
// screen it comes after the screen, on a row of its own.
const std::u32string kIllegalXNote =
    U"tavo: the command line stops at \"/x\": no option begins so (see tavo --help)";

const std::u32string kPromptRow = TmuxPane::kPromptRow;
constexpr int kPromptWidth = TmuxPane::kPromptWidth;

std::u32string utf32(const std::string& ascii) {
  return std::u32string(ascii.begin(), ascii.end());
}

size_t countOf(const std::u32string& row, char32_t c) {
  return static_cast<size_t>(std::count(row.begin(), row.end(), c));
}

// COM2 is the simulator; the other ports lead to paths that do not exist.
class TerminalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(findTmux().empty())
        << "tmux is not installed (scripts/install-deps.sh installs it)";
  }

  // The shell in the scratch directory, its prompt on row 0.
  bool openPane(int width = 80, int height = 25) {
    pane = std::make_unique<TmuxPane>(sim->dir, sim->env, width, height);
    return pane->started();
  }

  // Types `line` followed by an echo of its status and waits for the prompt.
  std::optional<size_t> runLine(const std::string& line) {
    EXPECT_LT(line.size() + 20 + kPromptWidth, 80u) << "the command line must fit on row 0";
    if (!pane->type(line + "; echo \"rc=$?\"")) return std::nullopt;
    return pane->waitForPrompt();
  }

  // After the run: its status echoed at the start of the row below its last
  // row, the prompt below that, the cursor visible just after the prompt.
  void expectSaneEnd(size_t promptRow, size_t runRows, int status) {
    const auto rows = pane->rows();
    ASSERT_EQ(promptRow, 1 + runRows + 1) << "the run wrote another number of rows";
    EXPECT_TRUE(rows[promptRow - 1] == utf32("rc=" + std::to_string(status)))
        << "the status is not alone at the start of a new line";
    const PaneCursor c = pane->cursor();
    EXPECT_TRUE(c.visible) << "the cursor is still hidden";
    EXPECT_EQ(c.x, kPromptWidth);
    EXPECT_EQ(c.y, static_cast<int>(promptRow));
  }

  std::unique_ptr<SimRun> sim = std::make_unique<SimRun>(2);
  std::unique_ptr<TmuxPane> pane;  // goes before the scratch directory
};

TEST_F(TerminalEndToEnd, HelpBoxIsDrawnWithLineCharactersAndItsFieldsInTheirCells) {
  sim->dir.write("ROM27.bin", patternedImage(20000));
  sim->dir.write("tavo.set", rom27Settings());
  ASSERT_TRUE(openPane());
  const auto prompt = runLine("tavo /x");
  ASSERT_TRUE(prompt) << pane->capture();

  const auto rows = pane->rows();
  ASSERT_GE(rows.size(), 14u);
  EXPECT_TRUE(rows[0] == kPromptRow + U" tavo /x; echo \"rc=$?\"");
  EXPECT_TRUE(rows[1] == U"Error in command line: illegal parameter(s)");
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(rows[2 + i] == kHelpRows[i]) << "box row " << i << ":\n" << pane->capture();
  }
  const std::u32string& file = rows[10];
  ASSERT_EQ(file.size(), 79u);
  EXPECT_TRUE(file.substr(8, 9) == U"ROM27.bin");
  EXPECT_TRUE(file.substr(50, 5) == U"20000");
  EXPECT_TRUE(file.substr(65, 5) == U"27256");
  EXPECT_EQ(file[76], U'2');
  EXPECT_TRUE(rows[12] == kIllegalXNote) << pane->capture();
  // Plain text: no attribute left on or switched on anywhere.
  EXPECT_EQ(pane->capture(true).find('\x1b'), std::string::npos);
  expectSaneEnd(*prompt, 12, 1);

  EXPECT_EQ(sim->dir.read("tavo.set"), rom27Settings());
  // A refused command line never uses the port: the simulator writes no report.
  EXPECT_FALSE(sim->dir.exists("report.json"));
}

TEST_F(TerminalEndToEnd, DownloadLeavesTheTransferBoxWithAFinishedProgressLine) {
  const auto image = patternedImage(20000);
  sim->dir.write("ROM27.bin", image);
  ASSERT_TRUE(openPane());
  const auto prompt = runLine("tavo ROM27 /27256 /2");
  ASSERT_TRUE(prompt) << pane->capture();

  const auto rows = pane->rows();
  ASSERT_GE(rows.size(), 8u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(rows[1 + i] == kTransferRows[i]) << "box row " << i << ":\n" << pane->capture();
  }
  expectSaneEnd(*prompt, 5, 0);

  EXPECT_EQ(sim->dir.read("tavo.set"), rom27Settings());
  const auto memory = fromHex(sim->report()["memory"].string);
  ASSERT_EQ(memory.size(), 131072u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
}

TEST_F(TerminalEndToEnd, DuringAPacedDownloadTheCursorIsHiddenAndTheLineGrowsBlockByBlock) {
  // 32 blocks of a 27256, about 3 s of line.
  sim->dir.write("BIG.bin", patternedImage(32768));
  ASSERT_TRUE(openPane());
  ASSERT_TRUE(pane->type("tavo BIG /27256 /2; echo \"rc=$?\""));

  bool sawHidden = false;
  std::vector<size_t> tickCounts;
  const bool ended = TmuxPane::waitUntil(seconds(60), [&] {
    const PaneCursor c = pane->cursor();
    const auto rows = pane->rows();
    if (rows.size() > 4) {
      const size_t ticks = countOf(rows[4], U'█');
      if (tickCounts.empty() || tickCounts.back() != ticks) tickCounts.push_back(ticks);
    }
    if (rows.size() > 1 && rows.back() == kPromptRow) return true;
    if (!c.visible) sawHidden = true;
    return false;
  });
  ASSERT_TRUE(ended) << pane->capture();
  EXPECT_TRUE(sawHidden) << "the cursor was never hidden while parked";
  ASSERT_FALSE(tickCounts.empty());
  EXPECT_EQ(tickCounts.back(), 32u);
  EXPECT_TRUE(std::is_sorted(tickCounts.begin(), tickCounts.end()));
  const bool sawPart =
      std::any_of(tickCounts.begin(), tickCounts.end(), [](size_t n) { return n > 0 && n < 32; });
  EXPECT_TRUE(sawPart) << "the progress line did not grow while the bytes went out";
  const auto prompt = pane->waitForPrompt();
  ASSERT_TRUE(prompt);
  expectSaneEnd(*prompt, 5, 0);
}

TEST_F(TerminalEndToEnd, CtrlZHandsTheTerminalBackAndFgDrawsTheWholeRunBelowTheShell) {
  // 32 blocks of a 27256, about 3 s of line.
  const auto image = patternedImage(32768);
  sim->dir.write("BIG.bin", image);
  ASSERT_TRUE(openPane());
  ASSERT_TRUE(pane->type("tavo BIG /27256 /2"));
  const auto ticks = [&] {
    const auto rows = pane->rows();
    return rows.size() > 4 ? countOf(rows[4], U'█') : 0;
  };
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] { return ticks() >= 3; })) << pane->capture();
  ASSERT_LT(ticks(), 28u) << "the download went too fast to stop it in the middle";
  const auto drawn = pane->rows();
  ASSERT_TRUE(pane->key("C-z"));
  const auto stoppedAt = std::chrono::steady_clock::now();

  // The shell's prompt below the box, the cursor visible, typed keys echoed.
  const auto stopped = pane->waitForPrompt(seconds(10));
  ASSERT_TRUE(stopped) << pane->capture();
  EXPECT_GE(*stopped, 6u) << "the prompt is not below the box:\n" << pane->capture();
  EXPECT_TRUE(pane->cursor().visible) << "the cursor is still hidden";
  const size_t ticksWhenStopped = ticks();
  // stty lists "-echo" among the settings while echo is off.
  const auto typed = runLine("stty | grep -cw -- -echo");
  ASSERT_TRUE(typed) << pane->capture();
  auto rows = pane->rows();
  EXPECT_TRUE(rows[*typed - 3] == kPromptRow + U" stty | grep -cw -- -echo; echo \"rc=$?\"")
      << pane->capture();
  EXPECT_TRUE(rows[*typed - 2] == U"0") << "echo is still off:\n" << pane->capture();
  EXPECT_TRUE(rows[*typed - 1] == U"rc=1");
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(rows[i] == drawn[i]) << "box row " << i - 1 << " changed:\n" << pane->capture();
  }
  // The download waits while the process is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ticks(), ticksWhenStopped) << "the progress line went on while stopped";

  ASSERT_TRUE(pane->type("fg; echo \"rc=$?\""));
  const auto stoppedFor = std::chrono::steady_clock::now() - stoppedAt;
  const auto prompt = pane->waitForPrompt();
  ASSERT_TRUE(prompt) << pane->capture();
  rows = pane->rows();
  // The shell names the job it continues, and the run's rows follow whole.
  ASSERT_EQ(*prompt, *typed + 1 + 1 + 5 + 1) << pane->capture();
  const size_t first = *typed + 2;
  EXPECT_TRUE(rows[first - 1] == U"tavo BIG /27256 /2") << pane->capture();
  std::u32string full = kTransferRows[3];
  std::fill(full.begin() + 2, full.begin() + 2 + 32, U'█');
  const std::u32string expected[5] = {drawn[1], drawn[2], drawn[3], full, drawn[5]};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(rows[first + i] == expected[i]) << "box row " << i << ":\n" << pane->capture();
  }
  EXPECT_TRUE(rows[first + 5] == U"rc=0") << pane->capture();
  const PaneCursor c = pane->cursor();
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.x, kPromptWidth);
  EXPECT_EQ(c.y, static_cast<int>(*prompt));

  EXPECT_EQ(sim->dir.read("tavo.set").size(), 86u);
  const Json report = sim->report();
  const auto memory = fromHex(report["memory"].string);
  ASSERT_EQ(memory.size(), 131072u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
  // The line was quiet at least as long as the shell had the terminal, less
  // the time a block takes to go out before the stop.
  double longest = 0;
  for (const Json& gap : report["gaps"].array) longest = std::max(longest, gap[1].number);
  const double stoppedUs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(stoppedFor).count());
  EXPECT_GE(longest, stoppedUs - 200000) << "the line did not pause while the run was stopped";
}

TEST_F(TerminalEndToEnd, ThePromptComesOnAFreshLineWhereverTheRunEnds) {
  struct Case {
    const char* what;
    std::string line;
    size_t imageSize;  // of ROM27.bin; 0: none
    bool emptyImage;
    size_t runRows;
    int status;
    std::u32string lastRow;
    size_t noteRows = 0;  // notes on standard error, after the screen
  };
  const Case cases[] = {
      // Nothing on the screen: only the note, then the status.
      {"empty image", "tavo ROM27 /16 /2", 0, true, 0, 1, U"", 1},
      {"a command, no output", "tavo /R", 20000, false, 0, 0, U""},
      // The cursor ends in the middle of the row.
      {"file message", "tavo", 0, false, 1, 1, U"Error reading binary file: file does not exist",
       1},
      {"help on request", "tavo /?", 20000, false, 10, 0, kHelpRows[9]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pane.reset();
    sim = std::make_unique<SimRun>(2);
    if (c.imageSize != 0 || c.emptyImage) sim->dir.write("ROM27.bin", patternedImage(c.imageSize));
    if (c.imageSize != 0) sim->dir.write("tavo.set", rom27Settings());
    ASSERT_TRUE(openPane());
    const auto prompt = runLine(c.line);
    ASSERT_TRUE(prompt) << pane->capture();
    expectSaneEnd(*prompt, c.runRows + c.noteRows, c.status);
    if (c.runRows != 0) {
      EXPECT_TRUE(pane->rows()[c.runRows] == c.lastRow) << pane->capture();
    }
  }
}

TEST_F(TerminalEndToEnd, StartedNearTheBottomTheScreenScrollsIntoViewAndLeavesTheShellsRows) {
  struct Case {
    const char* what;
    int linesBefore;
    std::string line;
    std::vector<std::u32string> screen;  // the run's rows
    int status;
  };
  std::vector<std::u32string> help = {U"Error in command line: illegal parameter(s)"};
  help.insert(help.end(), std::begin(kHelpRows), std::end(kHelpRows));
  help.push_back(kIllegalXNote);
  const std::vector<std::u32string> transfer(std::begin(kTransferRows), std::end(kTransferRows));
  const Case cases[] = {
      {"help box", 20, "tavo /x", help, 1},
      // The progress line is drawn after the terminal scrolled.
      {"download", 22, "tavo ROM27 /27256 /2", transfer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pane.reset();
    sim = std::make_unique<SimRun>(2);
    sim->dir.write("ROM27.bin", patternedImage(20000));
    sim->dir.write("tavo.set", rom27Settings());
    ASSERT_TRUE(openPane());
    ASSERT_TRUE(
        pane->type("seq " + std::to_string(c.linesBefore) + "; " + c.line + "; echo \"rc=$?\""));
    const auto prompt = pane->waitForPrompt();
    ASSERT_TRUE(prompt) << pane->capture();
    ASSERT_EQ(*prompt, 24u) << pane->capture();

    const auto rows = pane->rows();
    const size_t first = 23 - c.screen.size();
    EXPECT_TRUE(rows[first - 1] == utf32(std::to_string(c.linesBefore)))
        << "the shell's last row was overwritten:\n"
        << pane->capture();
    for (size_t i = 0; i < c.screen.size(); ++i) {
      EXPECT_TRUE(rows[first + i] == c.screen[i]) << "row " << i << ":\n" << pane->capture();
    }
    EXPECT_TRUE(rows[23] == utf32("rc=" + std::to_string(c.status)));
    const PaneCursor cursor = pane->cursor();
    EXPECT_TRUE(cursor.visible);
    EXPECT_EQ(cursor.x, kPromptWidth);
  }
}

TEST_F(TerminalEndToEnd, EscapeBytesInAFileNameNeitherClearTheScreenNorChangeAttributes) {
  // ESC [ 2 J clears the screen, ESC [ 7 m turns on reverse video.
  const std::string name = "A\x1b[2J\x1b[7m.b";
  std::vector<uint8_t> settings = rom27Settings();
  std::fill(settings.begin() + 2, settings.begin() + 82, 0x00);
  std::copy(name.begin(), name.end(), settings.begin() + 2);
  settings[82] = static_cast<uint8_t>(name.size());
  sim->dir.write("tavo.set", settings);
  sim->dir.write(name, patternedImage(20000));
  ASSERT_TRUE(openPane());
  const auto prompt = runLine("echo before the run; tavo /?");
  ASSERT_TRUE(prompt) << pane->capture();

  const auto rows = pane->rows();
  ASSERT_GE(rows.size(), 14u);
  EXPECT_TRUE(rows[1] == U"before the run") << "the screen was cleared:\n" << pane->capture();
  for (size_t i = 0; i < 10; ++i) {
    if (i == 8) continue;
    EXPECT_TRUE(rows[2 + i] == kHelpRows[i]) << "box row " << i << ":\n" << pane->capture();
  }
  const std::u32string& file = rows[10];
  ASSERT_EQ(file.size(), 79u) << pane->capture();
  EXPECT_TRUE(file.substr(0, 20) == U"│ File: A←[2J←[7m.b ");
  EXPECT_TRUE(file.substr(42) == kHelpRows[8].substr(42)) << "the other fields moved";
  EXPECT_EQ(pane->capture(true).find('\x1b'), std::string::npos) << "an attribute was switched on";
  expectSaneEnd(*prompt, 11, 0);
}

TEST_F(TerminalEndToEnd, ATypedNameWithEscapeBytesIsShownInTheTransferBoxAsGlyphs) {
  const std::string name = "A\x1b[2J.bin";
  sim->dir.write(name, patternedImage(100));
  ASSERT_TRUE(openPane());
  // Bash's $'..' puts the escape byte into the argument.
  const auto prompt = runLine("echo before the run; tavo $'A\\e[2J' /16 /2");
  ASSERT_TRUE(prompt) << pane->capture();

  const auto rows = pane->rows();
  ASSERT_GE(rows.size(), 9u);
  EXPECT_TRUE(rows[1] == U"before the run") << "the screen was cleared:\n" << pane->capture();
  EXPECT_TRUE(rows[2] == kTransferRows[0]);
  EXPECT_TRUE(rows[3].substr(0, 20) == U"│ File: A←[2J.bin   ") << pane->capture();
  EXPECT_EQ(rows[3].size(), 79u);
  EXPECT_EQ(pane->capture(true).find('\x1b'), std::string::npos);
  expectSaneEnd(*prompt, 6, 0);
}

TEST_F(TerminalEndToEnd, ANarrowTerminalIsToldAndGetsTheWholeScreenAtTheEnd) {
  sim->dir.write("ROM27.bin", patternedImage(20000));
  sim->dir.write("tavo.set", rom27Settings());
  ASSERT_TRUE(openPane(60, 40));
  ASSERT_TRUE(pane->type("tavo /x; echo \"rc=$?\""));
  const auto prompt = pane->waitForPrompt();
  ASSERT_TRUE(prompt) << pane->capture();

  // Joined as the terminal wrapped them, the rows read as on a wide screen.
  const auto rows = pane->rows(true);
  ASSERT_GE(rows.size(), 16u) << pane->capture();
  // Without a live screen a note goes out at once, before the screen.
  EXPECT_TRUE(rows[1] == U"tavo: 80 columns needed, the screen is shown at the end");
  EXPECT_TRUE(rows[2] == kIllegalXNote);
  EXPECT_TRUE(rows[3] == U"Error in command line: illegal parameter(s)");
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(rows[4 + i] == kHelpRows[i]) << "box row " << i << ":\n" << pane->capture();
  }
  EXPECT_TRUE(rows[14] == U"rc=1");
  EXPECT_TRUE(rows[15] == kPromptRow);
  EXPECT_TRUE(pane->cursor().visible);
}

}  // namespace
}  // namespace tavo::testing

namespace tavo::testing {
namespace {

// The 1K transfer box after a 1,500-byte image went out as a 2716: two
// capacity marks, both ticked.
const std::u32string kWatchBoxRows[5] = {
    U"┌──────────────────────────────────────────┬────────────┬──────────────┬──────┐",
    U"│ File: ROM27.bin                          │ Len:  1500 │ EPROM: 2716  │ COM2 │",
    U"├──────────────────────────────────────────┴────────────┴──────────┬───┴──────┤",
    U"│ ██                                                               │ block=1K │",
    U"└──────────────────────────────────────────────────────────────────┴──────────┘",
};

TEST_F(TerminalEndToEnd, AWatchDrawsEachLoadOverTheLastWithItsStatusLineBelow) {
  sim->dir.write("ROM27.bin", patternedImage(1500, 1));
  ASSERT_TRUE(openPane());
  ASSERT_TRUE(pane->type("tavo --watch ROM27 /2716 /2; echo \"rc=$?\""));
  const auto statusSays = [&](const std::string& load) {
    const auto rows = pane->rows();
    if (rows.size() < 7) return false;
    const std::u32string& status = rows[6];
    return status.starts_with(U"Watching ROM27.bin | " + utf32(load) + U" at ") &&
           status.ends_with(U": loaded 1500 bytes as 2716 on COM2");
  };
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] { return statusSays("load 1"); }))
      << pane->capture();

  // A build writes a new image: the box is drawn again in the same rows.
  const auto second = patternedImage(1500, 2);
  sim->dir.write("ROM27.bin", second);
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] { return statusSays("load 2"); }))
      << pane->capture();
  const auto rows = pane->rows();
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(rows[1 + i] == kWatchBoxRows[i]) << "box row " << i << ":\n" << pane->capture();
  }
  EXPECT_FALSE(pane->cursor().visible) << "idle, the cursor is out of sight";

  // Too long: the message and the help box, the status line below them,
  // and below that the load's note, which says why, while the watch waits.
  const auto tooLong = [&](const std::string& load, const std::string& bytes) {
    const auto now = pane->rows();
    return now.size() == 14 && now[1] == U"Error: file too long for defined type of eprom" &&
           now[12].starts_with(U"Watching ROM27.bin | " + utf32(load) + U" at ") &&
           now[13] == U"tavo: the image holds " + utf32(bytes) + U" bytes; a 2716 holds 2048";
  };
  sim->dir.write("ROM27.bin", patternedImage(3000, 3));
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] { return tooLong("load 3", "3000"); }))
      << pane->capture();
  // Still too long: this load's note in place of the last one's.
  sim->dir.write("ROM27.bin", patternedImage(2500, 3));
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] { return tooLong("load 4", "2500"); }))
      << pane->capture();
  // Fitting again: the transfer box where the message was, nothing of the
  // help box or the note left below the status line.
  sim->dir.write("ROM27.bin", second);
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] { return statusSays("load 5"); }))
      << pane->capture();
  const auto last = pane->rows();
  for (size_t i = 7; i < last.size(); ++i) {
    EXPECT_TRUE(last[i].empty()) << "row " << i << " is left over:\n" << pane->capture();
  }

  ASSERT_TRUE(pane->key("C-c"));
  const auto prompt = pane->waitForPrompt();
  ASSERT_TRUE(prompt) << pane->capture();
  // The shell goes on below the deepest row the watch drew (the note under
  // the help box's status line); the notes were shown with their loads and
  // are not repeated.
  const auto end = pane->rows();
  ASSERT_EQ(*prompt, 15u) << pane->capture();
  EXPECT_TRUE(end[13].empty()) << pane->capture();
  EXPECT_TRUE(end[14] == U"rc=0");
  const auto memory = fromHex(sim->report()["memory"].string);
  ASSERT_EQ(memory.size(), 131072u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), memory.begin()));
}

TEST_F(TerminalEndToEnd, CtrlZWhileAWatchWaitsHandsTheTerminalBackAndFgWatchesOn) {
  sim->dir.write("ROM27.bin", patternedImage(1500, 1));
  ASSERT_TRUE(openPane());
  ASSERT_TRUE(pane->type("tavo --watch ROM27 /2716 /2"));
  const auto rowWith = [&](const std::string& start, size_t from) -> std::optional<size_t> {
    const auto rows = pane->rows();
    for (size_t i = from; i < rows.size(); ++i) {
      if (rows[i].starts_with(utf32(start))) return i;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] {
    return rowWith("Watching ROM27.bin | load 1 at ", 0).has_value();
  })) << pane->capture();

  // Idle, the process sleeps in the kernel; Ctrl-Z stops it there.
  ASSERT_TRUE(pane->key("C-z"));
  const auto stopped = pane->waitForPrompt(seconds(10));
  ASSERT_TRUE(stopped) << pane->capture();
  EXPECT_TRUE(pane->cursor().visible);

  ASSERT_TRUE(pane->type("fg"));
  ASSERT_TRUE(TmuxPane::waitUntil(
      seconds(10),
      [&] { return rowWith("Watching ROM27.bin | load 1 at ", *stopped + 1).has_value(); }))
      << "the watch is not drawn again after fg:\n"
      << pane->capture();
  const auto second = patternedImage(1500, 2);
  sim->dir.write("ROM27.bin", second);
  ASSERT_TRUE(TmuxPane::waitUntil(seconds(30), [&] {
    return rowWith("Watching ROM27.bin | load 2 at ", *stopped + 1).has_value();
  })) << pane->capture();

  ASSERT_TRUE(pane->key("C-c"));
  ASSERT_TRUE(pane->waitForPrompt()) << pane->capture();
  const auto memory = fromHex(sim->report()["memory"].string);
  ASSERT_EQ(memory.size(), 131072u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), memory.begin()));
}

}  // namespace
}  // namespace tavo::testing
