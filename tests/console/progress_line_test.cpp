/*
 * Checks the progress row drawn into the transfer box: first a scale of marks for the EPROM's
 * capacity, overlaid from the left with marks for the image's extent, then ticks that replace them
 * as blocks go out. The scale must be drawn first, since it sets the cursor in ProgressState from
 * which the ticks advance. A MemoryHost stands for the screen, so the tests read back the row's
 * bytes.
 */
#include "console/progress_line.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_host.h"

namespace tavo {
namespace {

constexpr CursorPos kBoxCursor{10, 79};  // progress row 9

std::string progressRow(const MemoryHost& host) {
  return host.screen.rowText(kBoxCursor.row - 1);
}

TEST(DrawScale, CapacityMarksThenExtentMarksFromColumnTwo) {
  struct Case {
    EpromType type;
    uint32_t size;
    int marks;
    char mark;
    int extent;
  };
  // Types below 7 show one extent mark for each 1024-byte block begun: 1025 bytes end at offset
  // 1024, so 2 marks. Type 7 halves the block count, rounding down: 1000 bytes are 1 block and
  // give 0 marks, 100000 bytes are 98 blocks and give 49.
  const Case cases[] = {
      {1, 1, 2, '-', 1},       {2, 1025, 4, '-', 2},     {2, 1024, 4, '-', 1},
      {5, 66, 32, '-', 1},     {5, 1026, 32, '-', 2},    {5, 20000, 32, '-', 20},
      {6, 65536, 64, '-', 64}, {7, 1000, 64, '=', 0},    {7, 2048, 64, '=', 1},
      {7, 65537, 64, '=', 32}, {7, 100000, 64, '=', 49}, {7, 131072, 64, '=', 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.size) + " bytes");
    MemoryHost host;
    ProgressState progress;
    drawScale(host, c.type, c.size - 1, kBoxCursor, progress);
    const std::string expected = std::string(1, ' ') + ' ' +
                                 std::string(static_cast<size_t>(c.extent), '\xF0') +
                                 std::string(static_cast<size_t>(c.marks - c.extent), c.mark);
    EXPECT_EQ(progressRow(host).substr(0, expected.size()), expected);
    // The column after the last mark stays blank, so a scale that is one mark too long fails here.
    EXPECT_EQ(progressRow(host)[static_cast<size_t>(2 + c.marks)], ' ');
    EXPECT_EQ(progress.progressCursor, (CursorPos{9, 2}));
    EXPECT_EQ(host.screen.cursor(), (CursorPos{9, 2}));
  }
}

TEST(DrawScale, TypeWithoutAnEntryDrawsNothing) {
  for (EpromType type : {0, 8, 255}) {
    MemoryHost host;
    ProgressState progress;
    drawScale(host, type, 99999, kBoxCursor, progress);
    EXPECT_EQ(progressRow(host), std::string(80, ' '));
  }
}

TEST(DrawMirrorScale, SixtyFourMarks) {
  MemoryHost host;
  ProgressState progress;
  drawMirrorScale(host, kBoxCursor, progress);
  EXPECT_EQ(progressRow(host).substr(0, 67), "  " + std::string(64, '\xF2') + " ");
}

TEST(DrawTick, TicksGrowFromTheLeftAndTheCursorIsParked) {
  MemoryHost host;
  ProgressState progress;
  drawScale(host, 5, 19999, kBoxCursor, progress);
  for (int i = 0; i < 3; ++i) {
    drawTick(host, progress);
    EXPECT_TRUE(host.screen.parked());
  }
  // Three of the 20 extent marks are overwritten; the fourth still shows its mark.
  EXPECT_EQ(progressRow(host).substr(2, 4), "\xDB\xDB\xDB\xF0");
  EXPECT_EQ(progress.progressCursor.column, 5);
}

TEST(DrawTickEveryOther, TicksBeforeEveryEvenBlock) {
  MemoryHost host;
  ProgressState progress;
  drawScale(host, 7, 99999, kBoxCursor, progress);
  for (int block = 1; block <= 5; ++block) {
    drawTickEveryOther(host, progress);
    // The integer division keeps the cursor still on odd blocks: after blocks 1 to 5 it stands at
    // columns 2, 3, 3, 4 and 4.
    EXPECT_EQ(progress.progressCursor.column, 2 + block / 2) << block;
  }
  EXPECT_EQ(progress.tickCounter, 5);
}

}  // namespace
}  // namespace tavo
