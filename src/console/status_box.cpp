/*
 * Prints the help and transfer boxes and fills in their File row with name, length, EPROM type and
 * port. A box is printed first, as one text with blank fields, and the cursor position read back
 * afterwards tells where it landed, even if printing it scrolled the screen. writeStatusFields
 * then overwrites the blanks at fixed columns, on a row counted up from the box's bottom line.
 * showHelpBox also sizes the image between these steps and corrects the row for any scrolling its
 * message caused.
 */
#include "console/status_box.h"

#include <algorithm>
#include <array>
#include <span>

#include "console/box_text.h"

namespace tavo {

namespace {

// No line break follows the last row, so the cursor stays on the bottom border, from which the
// field rows are counted. At 79 characters a row also stops short of the 80th column and does not
// wrap.
constexpr auto kHelpBox = boxText(
    u8"┌────────────────────────────────────────────────────────────────────────┬────┐\r\n"
    u8"│ syntax: TAVO [[path] filename[.ext]] [/type] [/n] [/R|/D|/E|/F|/?]     │ V1 │\r\n"
    u8"├──────────────────────────────────────────┬─────────────────────────────┴────┤\r\n"
    u8"│ default .ext=.BIN                        │  R = Reset pulse 0.5 sec         │\r\n"
    u8"│ type = [27]16|32|64|128|256|512|010|101  │  D = Disable target (reset on)   │\r\n"
    u8"│    n = COM port (1|2|3|4)                │  E = Enable target (reset off)   │\r\n"
    u8"│    ? = this message                      │  F = Clear emulator (all FFs)    │\r\n"
    u8"├──────────────────────────────────────────┼────────────┬──────────────┬──────┤\r\n"
    u8"│ File:                                    │ Len:       │ EPROM:       │ COM  │\r\n"
    u8"└──────────────────────────────────────────┴────────────┴──────────────┴──────┘");

constexpr auto kTransferBox1K = boxText(
    u8"┌──────────────────────────────────────────┬────────────┬──────────────┬──────┐\r\n"
    u8"│ File:                                    │ Len:       │ EPROM:       │ COM  │\r\n"
    u8"├──────────────────────────────────────────┴────────────┴──────────┬───┴──────┤\r\n"
    u8"│                                                                  │ block=1K │\r\n"
    u8"└──────────────────────────────────────────────────────────────────┴──────────┘");

constexpr auto kTransferBox2K = boxText(
    u8"┌──────────────────────────────────────────┬────────────┬──────────────┬──────┐\r\n"
    u8"│ File:                                    │ Len:       │ EPROM:       │ COM  │\r\n"
    u8"├──────────────────────────────────────────┴────────────┴──────────┬───┴──────┤\r\n"
    u8"│                                                                  │ block=2K │\r\n"
    u8"└──────────────────────────────────────────────────────────────────┴──────────┘");

// Sizes count code page 437 bytes, one per cell: ten rows of 79 and nine line breaks make 808. A
// row drawn too short or too long fails here at compile time.
static_assert(kHelpBox.size == 10 * 79 + 9 * 2);
static_assert(kTransferBox1K.size == 5 * 79 + 4 * 2);
static_assert(kTransferBox2K.size == 5 * 79 + 4 * 2);

// Rows of the File row within each box, counted from its bottom row.
constexpr uint8_t kHelpFileRowAbove = 1;
// Counting up from the bottom border at 0: the progress row is 1, the divider 2, the File row 3.
constexpr uint8_t kTransferFileRowAbove = 3;

// Columns of the status fields in a File row.
constexpr uint8_t kFileColumn = 8;
// Columns count from 0 and must follow the box drawings: the line before "Len:" is at 43, the
// label takes 45 to 48, and the value starts at 50.
constexpr uint8_t kLenColumn = 50;
constexpr uint8_t kEpromColumn = 65;
constexpr uint8_t kComColumn = 76;
constexpr size_t kFileFieldWidth = 35;  // up to the line at column 43

constexpr std::array<std::string_view, kLastEpromType + 1> kEpromTexts = {
    "?", "2716", "2732", "2764", "27128", "27256", "27512", "27010",
};
constexpr std::string_view kUnknown = "?";

constexpr uint8_t kLastRow = 24;  // of the 80 x 25 text screen
constexpr uint8_t kColumns = 80;

// How many rows the teletype moves down while it prints `text` from `from`.
unsigned rowsAdvanced(CursorPos from, std::string_view text) {
  // Counts line feeds and wraps at the right edge. From column 79, one printed character fills the
  // line and already counts as a row.
  unsigned rows = 0;
  unsigned column = from.column;
  for (char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      ++rows;
    } else if (++column >= kColumns) {
      column = 0;
      ++rows;
    }
  }
  return rows;
}

}  // namespace

std::string_view helpBoxText() {
  return kHelpBox.view();
}

std::string_view transferBoxText(EpromType type) {
  return type == kLastEpromType ? kTransferBox2K.view() : kTransferBox1K.view();
}

std::string_view epromText(EpromType type) {
  // The bound keeps a type outside the table from reading past it.
  return type < kEpromTexts.size() ? kEpromTexts[type] : kUnknown;
}

uint8_t portDigit(PortField port) {
  switch (port) {
    case kCom1:
      return '1';
    case kCom2:
      return '2';
    case kCom3:
      return '3';
    case kCom4:
      return '4';
    default:
      return '?';
  }
}

void printLength(HostServices& host, uint32_t length) {
  // Larger sizes also show as 131072. Below it a six-digit length can only begin with 1, which the
  // next branch relies on.
  if (length >= 131072) {
    host.printText("131072");
    return;
  }
  bool digitShown = false;
  if (length >= 100000) {
    host.printChar('1');
    length -= 100000;
    digitShown = true;
  }
  for (uint32_t place = 10000; place != 0; place /= 10) {
    const auto digit = static_cast<uint8_t>(length / place % 10);
    // Blanks stand for leading zeros, but the units digit is always shown: 8192 prints as " 8192"
    // and 0 as "    0". After a leading 1 the zeros count, so 105000 keeps its "05000".
    if (digit != 0 || place == 1) digitShown = true;
    host.printChar(digitShown ? static_cast<uint8_t>('0' + digit) : ' ');
  }
}

// Leaves the cursor behind the port digit, so callers set it again afterwards.
void writeStatusFields(HostServices& host, uint8_t row, const SettingsRecord& current,
                       uint32_t imageSize) {
  host.setCursor({row, kFileColumn});
  // A longer name is cut to its first 35 characters, which keeps it from running over the line at
  // column 43.
  const size_t shown = std::min<size_t>(current.nameLength, kFileFieldWidth);
  host.printCounted(std::span<const uint8_t>(current.fileName.data(), shown));
  host.setCursor({row, kLenColumn});
  printLength(host, imageSize);
  host.setCursor({row, kEpromColumn});
  host.printText(epromText(current.epromType));
  host.setCursor({row, kComColumn});
  host.printChar(portDigit(current.port));
}

void showHelpBox(HostServices& host, const SettingsRecord& current, ImageExtent& extent) {
  host.printText(helpBoxText());
  const CursorPos afterBox = host.getCursor();
  std::string_view printed;
  // Runs after the box is printed, so that a message appears below it, and before the fields are
  // written, since the length comes from here.
  sizeImage(host, current, extent, &printed);
  const CursorPos end = host.getCursor();
  // A message after the box may have scrolled the screen; the File row moved
  // up with it, or off the top.
  const unsigned advanced = rowsAdvanced(afterBox, printed);
  // Movement past row 24 becomes scrolling. With the box ending on row 24 and a message that
  // advances one row, scrolled is 1 and the File row is 24 - 1 - 1 = 22.
  const unsigned scrolled =
      afterBox.row + advanced > kLastRow ? afterBox.row + advanced - kLastRow : 0;
  // Compared as a sum because the unsigned subtraction below would wrap once the File row has left
  // the screen. The fields are then skipped.
  if (afterBox.row >= kHelpFileRowAbove + scrolled) {
    const auto fileRow = static_cast<uint8_t>(afterBox.row - kHelpFileRowAbove - scrolled);
    writeStatusFields(host, fileRow, current, extent.imageSize);
  }
  // Back to where the message ended, so later output follows it and does not land in the box.
  host.setCursor(end);
}

// The returned position on the bottom border is what ProgressLine expects as its box cursor.
CursorPos showTransferBox(HostServices& host, const SettingsRecord& current,
                          const ImageExtent& extent) {
  host.printText(transferBoxText(current.epromType));
  const CursorPos boxCursor = host.getCursor();
  writeStatusFields(host, static_cast<uint8_t>(boxCursor.row - kTransferFileRowAbove), current,
                    extent.imageSize);
  host.setCursor(boxCursor);
  return boxCursor;
}

}  // namespace tavo
