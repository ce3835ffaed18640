/*
 * Checks the status boxes in two stages: first the constant texts byte by byte, then what the
 * printing functions leave on the simulated screen of a MemoryHost. rowsOf and expectCells take a
 * box text apart by row and column; the later tests call a function and read back screen rows and
 * the cursor. The column numbers in both stages describe one layout, so moving a divider in a box
 * means changing the field columns too. Each case uses a new host, because text and cursor
 * position stay on the screen between calls.
 */
#include "console/status_box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/memory_host.h"

namespace tavo {
namespace {

// Splits at CR LF and keeps what follows the last one, so a text ending in a line break yields one
// more, empty row, and an empty text yields one empty row.
std::vector<std::string> rowsOf(std::string_view box) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (;;) {
    const size_t end = box.find("\r\n", start);
    rows.emplace_back(box.substr(start, end - start));
    // Must come before the step below: npos + 2 wraps round to 1, and the loop would start over
    // without end. The substr above copes with npos by stopping at the end of the text.
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return rows;
}

// What stands at a column of a box row: a line character (by its byte) or a text.
struct Cell {
  int row;
  int column;
  // Its length sets how much is compared; the rest of the row goes unchecked. Columns count bytes,
  // as each line character is a single byte.
  std::string bytes;
};

std::string b(uint8_t c) {
  return std::string(1, static_cast<char>(c));
}
std::string line(uint8_t c, int n) {
  return std::string(static_cast<size_t>(n), static_cast<char>(c));
}

// A row that does not exist, or a column beyond the row's end, throws std::out_of_range; a row
// that is merely too short gives a shorter piece and fails the comparison.
void expectCells(std::string_view box, const std::vector<Cell>& cells) {
  const auto rows = rowsOf(box);
  for (const Cell& c : cells) {
    SCOPED_TRACE("row " + std::to_string(c.row) + " column " + std::to_string(c.column));
    EXPECT_EQ(
        rows.at(static_cast<size_t>(c.row)).substr(static_cast<size_t>(c.column), c.bytes.size()),
        c.bytes);
  }
}

// The sizes follow from rows of 79 bytes with a two-byte break between them: 10 x 79 + 9 x 2 = 808
// and 5 x 79 + 4 x 2 = 403.
TEST(BoxTexts, SizesRowsAndLineBreaks) {
  struct Case {
    std::string_view text;
    size_t bytes;
    size_t rows;
  };
  for (Case c : {Case{helpBoxText(), 808, 10}, Case{transferBoxText(1), 403, 5},
                 Case{transferBoxText(7), 403, 5}}) {
    EXPECT_EQ(c.text.size(), c.bytes);
    const auto rows = rowsOf(c.text);
    ASSERT_EQ(rows.size(), c.rows);
    for (const auto& row : rows) EXPECT_EQ(row.size(), 79u);
    // Without a final line break the cursor stays at column 79 of the bottom row, which the
    // ShowHelpBox and ShowTransferBox tests rely on.
    EXPECT_NE(c.text.substr(c.text.size() - 2), "\r\n");
  }
}

// The junctions must meet the dividers of the rows next to them: in row 7 they fall at 1 + 42 =
// 43, then 43 + 13 = 56 and 56 + 15 = 71, the columns of the bars in row 8.
TEST(BoxTexts, HelpBoxCellsStandWhereTheyBelong) {
  expectCells(
      helpBoxText(),
      {
          {0, 0, b(0xDA) + line(0xC4, 72) + b(0xC2) + line(0xC4, 4) + b(0xBF)},
          {1, 0, b(0xB3)},
          {1, 2, "syntax: TAVO [[path] filename[.ext]] [/type] [/n] [/R|/D|/E|/F|/?]"},
          {1, 73, b(0xB3) + " V1 " + b(0xB3)},
          {2, 0,
           b(0xC3) + line(0xC4, 42) + b(0xC2) + line(0xC4, 29) + b(0xC1) + line(0xC4, 4) + b(0xB4)},
          {3, 2, "default .ext=.BIN"},
          {3, 43, b(0xB3) + "  R = Reset pulse 0.5 sec"},
          {3, 78, b(0xB3)},
          {4, 2, "type = [27]16|32|64|128|256|512|010|101"},
          {4, 46, "D = Disable target (reset on)"},
          {5, 5, "n = COM port (1|2|3|4)"},
          {5, 46, "E = Enable target (reset off)"},
          {6, 5, "? = this message"},
          {6, 46, "F = Clear emulator (all FFs)"},
          {7, 0,
           b(0xC3) + line(0xC4, 42) + b(0xC5) + line(0xC4, 12) + b(0xC2) + line(0xC4, 14) +
               b(0xC2) + line(0xC4, 6) + b(0xB4)},
          {8, 0, b(0xB3) + " File:"},
          {8, 43, b(0xB3) + " Len:"},
          {8, 56, b(0xB3) + " EPROM:"},
          {8, 71, b(0xB3) + " COM  " + b(0xB3)},
          {9, 0,
           b(0xC0) + line(0xC4, 42) + b(0xC1) + line(0xC4, 12) + b(0xC1) + line(0xC4, 14) +
               b(0xC1) + line(0xC4, 6) + b(0xD9)},
      });
}

TEST(BoxTexts, TransferBoxesDifferOnlyInTheBlockSize) {
  const auto help = rowsOf(helpBoxText());
  for (EpromType type : {1, 7}) {
    SCOPED_TRACE(type);
    const auto rows = rowsOf(transferBoxText(type));
    EXPECT_EQ(rows[1], help[8]);  // the same File row
    expectCells(
        transferBoxText(type),
        {
            {0, 0,
             b(0xDA) + line(0xC4, 42) + b(0xC2) + line(0xC4, 12) + b(0xC2) + line(0xC4, 14) +
                 b(0xC2) + line(0xC4, 6) + b(0xBF)},
            {2, 0,
             b(0xC3) + line(0xC4, 42) + b(0xC1) + line(0xC4, 12) + b(0xC1) + line(0xC4, 10) +
                 b(0xC2) + line(0xC4, 3) + b(0xC1) + line(0xC4, 6) + b(0xB4)},
            {3, 0, b(0xB3) + std::string(66, ' ') + b(0xB3)},
            {3, 69, type == 7 ? "block=2K" : "block=1K"},
            {4, 0, b(0xC0) + line(0xC4, 66) + b(0xC1) + line(0xC4, 10) + b(0xD9)},
        });
  }
  // Every type but 7, even those outside 1 to 7, gets the whole text of type 1, and so "block=1K".
  for (EpromType type : {0, 2, 3, 4, 5, 6, 8, 255}) {
    EXPECT_EQ(transferBoxText(type), transferBoxText(1)) << int(type);
  }
}

TEST(PrintLength, FivePlacesSixDigitsFromOneHundredThousandAndACap) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "    0"},           {7, "    7"},       {512, "  512"},     {2048, " 2048"},
      {65535, "65535"},       {65536, "65536"},   {99999, "99999"},   {100000, "100000"},
      {100005, "100005"},     {131071, "131071"}, {131072, "131072"}, {200000, "131072"},
      {0xFFFFFFFF, "131072"}, {10000, "10000"},   {100, "  100"},
  };
  for (const auto& [value, text] : cases) {
    MemoryHost host;
    printLength(host, value);
    EXPECT_EQ(host.screen.rowText(0).substr(0, text.size()), text) << value;
    // The comparison above looks only at the expected characters; the cursor shows that nothing
    // more was printed after them.
    EXPECT_EQ(host.screen.cursor().column, text.size()) << value;
  }
}

TEST(StatusTexts, UnknownTypesAndPortsShowAQuestionMark) {
  const char* texts[] = {"?", "2716", "2732", "2764", "27128", "27256", "27512", "27010"};
  // The type code is the index into the table, so the order of the texts matters; 0 has a place of
  // its own and shows "?".
  for (int t = 0; t <= 7; ++t) EXPECT_EQ(epromText(static_cast<EpromType>(t)), texts[t]);
  EXPECT_EQ(epromText(8), "?");
  EXPECT_EQ(epromText(255), "?");
  EXPECT_EQ(portDigit(kCom1), '1');
  EXPECT_EQ(portDigit(kCom2), '2');
  EXPECT_EQ(portDigit(kCom3), '3');
  EXPECT_EQ(portDigit(kCom4), '4');
  for (PortField p : {0x000, 0x3F8, 0x2F8, 0xFFFF}) EXPECT_EQ(portDigit(p), '?') << p;
}

// Fills a record directly, without the command line parser, so no ".bin" is added. The name must
// fit the fileName field, as std::copy does not check.
SettingsRecord record(std::string_view name, EpromType type, PortField port) {
  SettingsRecord r;
  std::copy(name.begin(), name.end(), r.fileName.begin());
  r.nameLength = static_cast<uint8_t>(name.size());
  r.epromType = type;
  r.port = port;
  return r;
}

TEST(WriteStatusFields, FieldsGoToTheirColumnsAndLongNamesAreCut) {
  MemoryHost host;
  writeStatusFields(host, 3, record("ROM27.bin", 5, kCom2), 20000);
  const std::string row = host.screen.rowText(3);
  EXPECT_EQ(row.substr(8, 9), "ROM27.bin");
  EXPECT_EQ(row.substr(50, 5), "20000");
  EXPECT_EQ(row.substr(65, 5), "27256");
  EXPECT_EQ(row.substr(76, 1), "2");
  EXPECT_EQ(host.screen.cursor(), (CursorPos{3, 77}));

  MemoryHost longName;
  const std::string forty = "0123456789012345678901234567890123456789";
  writeStatusFields(longName, 0, record(forty, 0, 0), 0);
  // The name may fill columns 8 to 42, 35 characters. The blank in the 36th place shows that
  // column 43, where the box has its divider, is not overwritten.
  EXPECT_EQ(longName.screen.rowText(0).substr(8, 36), forty.substr(0, 35) + " ");
  EXPECT_EQ(longName.screen.rowText(0).substr(50, 5), "    0");
  EXPECT_EQ(longName.screen.rowText(0).substr(65, 1), "?");
  EXPECT_EQ(longName.screen.rowText(0).substr(76, 1), "?");

  MemoryHost noName;
  SettingsRecord damaged = record("", 9, 0x1234);
  std::fill(damaged.fileName.begin(), damaged.fileName.end(), 'Z');
  damaged.nameLength = 0;  // a name but no length: the field stays blank
  writeStatusFields(noName, 0, damaged, 5);
  EXPECT_EQ(noName.screen.rowText(0).substr(8, 35), std::string(35, ' '));
}

// The message printed first takes row 0, so the box starts at row 1: its File row, 8 in the text,
// is screen row 9, and its bottom row is 10.
TEST(ShowHelpBox, FieldsInTheFileRowAndCursorAtTheEnd) {
  MemoryHost host;
  host.files["ROM27.bin"].bytes.resize(20000);
  host.printText("Error in command line: illegal parameter(s)\r\n");
  ImageExtent extent;
  showHelpBox(host, record("ROM27.bin", 5, kCom2), extent);
  EXPECT_EQ(extent.imageSize, 20000u);
  const std::string fileRow = host.screen.rowText(9);
  // The blank after \xB3 also ends the escape; an F directly behind it would be read as a further
  // hex digit.
  EXPECT_EQ(fileRow.substr(0, 17), "\xB3 File: ROM27.bin");
  EXPECT_EQ(fileRow.substr(50, 5), "20000");
  EXPECT_EQ(fileRow.substr(65, 5), "27256");
  EXPECT_EQ(fileRow.substr(73, 6), "COM2 \xB3");
  EXPECT_EQ(host.screen.cursor(), (CursorPos{10, 79}));
}

// GONE.bin is not in the host, so an error message follows the box. From row 13 the box ends at
// row 22 and the cursor at 24, which just fits. From row 14 the message's line break scrolls once,
// from 15 the message scrolls twice, and from 20 the box itself scrolls too. A File row worked out
// from the starting row alone would be wrong in these cases.
TEST(ShowHelpBox, MessageAfterTheBoxThatScrollsTheScreenStillLeavesFieldsInTheFileRow) {
  // Start low enough that the box and the message after it scroll the screen.
  for (uint8_t startRow : {0, 13, 14, 15, 20, 24}) {
    SCOPED_TRACE(int(startRow));
    MemoryHost host;
    host.setCursor({startRow, 0});
    ImageExtent extent;
    showHelpBox(host, record("GONE.bin", 1, kCom1), extent);
    // The File row is the row just above the bottom row, wherever the box ended up.
    int bottom = -1;
    for (int r = 0; r < 25; ++r) {
      // Looks for the lower left corner in column 0. The cast is needed because a plain char may
      // be signed, and 0xC0 would then compare as a negative number.
      if (static_cast<uint8_t>(host.screen.rowText(r)[0]) == 0xC0) bottom = r;
    }
    // Stops the test when no corner was found, as the rows read below would then have negative
    // numbers.
    ASSERT_GE(bottom, 1);
    const std::string fileRow = host.screen.rowText(bottom - 1);
    EXPECT_EQ(fileRow.substr(2, 14), "File: GONE.bin");
    EXPECT_EQ(fileRow.substr(50, 5), "    0");
    EXPECT_EQ(fileRow.substr(65, 4), "2716");
    // The message follows the box from column 79 of its bottom row.
    EXPECT_EQ(host.screen.rowText(bottom)[79], 'E');
    EXPECT_EQ(host.screen.rowText(bottom + 1).substr(0, 10), "rror readi");
    // The message wraps after its first letter, fills part of the next row and ends with a line
    // break, hence two rows below the box and column 0.
    EXPECT_EQ(host.screen.cursor(), (CursorPos{static_cast<uint8_t>(bottom + 2), 0}));
  }
}

// Five rows printed from row 24 scroll the screen by four, so the box ends up in rows 20 to 24,
// with the File row at 21 and the block size at 23.
TEST(ShowTransferBox, BoxCursorAndFieldsOfBothVariants) {
  for (EpromType type : {6, 7}) {
    MemoryHost host;
    host.setCursor({24, 0});  // printed at the bottom, the box scrolls the screen
    const CursorPos boxCursor =
        showTransferBox(host, record("ROM27.bin", type, kCom2), ImageExtent{20000, 19999});
    EXPECT_EQ(boxCursor, (CursorPos{24, 79}));
    // Writing the fields moves the cursor into the File row, so it has to be put back to the end
    // of the box, the position returned.
    EXPECT_EQ(host.screen.cursor(), boxCursor);
    EXPECT_EQ(host.screen.rowText(21).substr(8, 9), "ROM27.bin");
    EXPECT_EQ(host.screen.rowText(21).substr(65, 5), type == 7 ? "27010" : "27512");
    EXPECT_EQ(host.screen.rowText(23).substr(69, 8), type == 7 ? "block=2K" : "block=1K");
  }
}

}  // namespace
}  // namespace tavo
