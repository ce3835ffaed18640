// The DOS text screen as the BIOS teletype keeps it: 80 columns by 25 rows of
// code page 437 bytes and a cursor. CR and LF move the cursor in printText;
// every other byte is a glyph. A glyph written at column 79 wraps the cursor
// to the next row, and a line feed or wrap on the bottom row scrolls. Rows
// that scroll off the top are kept, so a transcript can show the whole run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_services.h"

namespace tavo {

// Sees each change of the screen as it happens (the terminal renderer).
class ScreenObserver {
 public:
  virtual ~ScreenObserver() = default;
  virtual void glyphWritten(CursorPos at, uint8_t glyph) = 0;
  virtual void scrolled() = 0;
  virtual void cursorMoved(CursorPos to) = 0;
};

class TextScreen {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  using Row = std::array<uint8_t, kColumns>;

  TextScreen();

  void printText(std::string_view text);
  void putGlyph(uint8_t glyph);
  CursorPos cursor() const { return cursor_; }
  void setCursor(CursorPos pos);
  bool parked() const { return cursor_.row >= kRows; }

  // A visible row, 0 to 24.
  const Row& row(int visibleRow) const;
  // A visible row as text, trailing spaces kept.
  std::string rowText(int visibleRow) const;
  // How many rows have scrolled off the top.
  size_t scrolledRows() const { return scrolled_; }
  // A row counted from the first row of the run, scrolled ones included
  // (rows below the screen are blank).
  const Row& absoluteRow(size_t row) const;

  // Every row the run wrote, from the first to the last, rows scrolled off
  // the top included, trailing spaces removed; raw code page 437 bytes.
  std::vector<std::string> writtenRows() const;

  void setObserver(ScreenObserver* observer) { observer_ = observer; }

 private:
  void lineFeed();
  void noteWritten();

  std::vector<Row> lines_;  // scrolled rows first, then the 25 visible ones
  size_t scrolled_ = 0;
  CursorPos cursor_{};
  bool anyWritten_ = false;
  size_t firstWritten_ = 0;  // absolute row numbers
  size_t lastWritten_ = 0;
  ScreenObserver* observer_ = nullptr;
};

}  // namespace tavo
