/*
 * Keeps the rows in one growing list whose last 25 are the visible ones, so visible row r is
 * lines_[scrolled_ + r]. Text passes byte by byte to putGlyph, which fills the cell, marks the row
 * as written and moves the cursor on, while lineFeed adds a row at the bottom. The observer hears
 * of the glyph, then any scroll, then the cursor.
 */
#include "host/text_screen.h"

#include <algorithm>
#include <utility>

namespace tavo {

namespace {
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kLineFeed = 0x0A;

TextScreen::Row blankRow() {
  TextScreen::Row row;
  row.fill(' ');
  return row;
}
}  // namespace

TextScreen::TextScreen() : lines_(kRows, blankRow()) {}

void TextScreen::printText(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<uint8_t>(c);
    if (byte == kCarriageReturn) {
      if (parked()) continue;
      cursor_.column = 0;
      if (observer_) observer_->cursorMoved(cursor_);
    } else if (byte == kLineFeed) {
      if (parked()) continue;
      lineFeed();
      if (observer_) observer_->cursorMoved(cursor_);
    } else {
      putGlyph(byte);
    }
  }
}

void TextScreen::putGlyph(uint8_t glyph) {
  // Off the screen there is no cell to write; the BIOS would write into
  // memory that is never shown.
  if (parked()) return;
  const CursorPos at = cursor_;
  lines_[scrolled_ + at.row][at.column] = glyph;
  noteWritten();
  // Comes before any scroll: the renderer adds its own scroll count to at.row, so a glyph that
  // wraps on row 24 would otherwise be drawn a row too low.
  if (observer_) observer_->glyphWritten(at, glyph);
  if (cursor_.column + 1 >= kColumns) {
    cursor_.column = 0;
    lineFeed();
  } else {
    ++cursor_.column;
  }
  if (observer_) observer_->cursorMoved(cursor_);
}

void TextScreen::setCursor(CursorPos pos) {
  // Column 200 on a visible row becomes 79, keeping putGlyph's index in range; a parked position
  // stays as given.
  if (pos.row < kRows && pos.column >= kColumns) pos.column = kColumns - 1;
  cursor_ = pos;
  if (observer_) observer_->cursorMoved(cursor_);
}

void TextScreen::lineFeed() {
  if (cursor_.row + 1 < kRows) {
    ++cursor_.row;
    return;
  }
  lines_.push_back(blankRow());
  ++scrolled_;
  if (observer_) observer_->scrolled();
}

void TextScreen::noteWritten() {
  const size_t absolute = scrolled_ + cursor_.row;
  // Without this case the initial 0 would win the min, and a run starting on row 5 would gain five
  // empty rows.
  if (!anyWritten_) {
    anyWritten_ = true;
    firstWritten_ = absolute;
    lastWritten_ = absolute;
  }
  firstWritten_ = std::min(firstWritten_, absolute);
  lastWritten_ = std::max(lastWritten_, absolute);
}

const TextScreen::Row& TextScreen::row(int visibleRow) const {
  return lines_[scrolled_ + static_cast<size_t>(std::clamp(visibleRow, 0, kRows - 1))];
}

const TextScreen::Row& TextScreen::absoluteRow(size_t row) const {
  static const Row blank = blankRow();
  return row < lines_.size() ? lines_[row] : blank;
}

std::string TextScreen::rowText(int visibleRow) const {
  const Row& r = row(visibleRow);
  return std::string(r.begin(), r.end());
}

std::vector<std::string> TextScreen::writtenRows() const {
  std::vector<std::string> rows;
  if (!anyWritten_) return rows;
  for (size_t i = firstWritten_; i <= lastWritten_; ++i) {
    std::string text(lines_[i].begin(), lines_[i].end());
    // A row of spaces gives npos, and npos + 1 wraps to 0, which erases it all.
    text.erase(text.find_last_not_of(' ') + 1);
    rows.push_back(std::move(text));
  }
  return rows;
}

}  // namespace tavo
