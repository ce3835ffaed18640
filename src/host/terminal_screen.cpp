#include "host/terminal_screen.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/cp437.h"

namespace tavo {

namespace {

constexpr int kScreenColumns = TextScreen::kColumns;
constexpr size_t kFlushThreshold = 16384;

// VT100 / ECMA-48 sequences.
constexpr std::string_view kHideCursor = "\x1b[?25l";     // DECTCEM reset
constexpr std::string_view kShowCursor = "\x1b[?25h";     // DECTCEM set
constexpr std::string_view kEraseToEndOfLine = "\x1b[K";  // EL 0

}  // namespace

void VtTerminal::text(std::string_view utf8) {
  out_ += utf8;
  if (out_.size() >= kFlushThreshold) flush();
}

void VtTerminal::carriageReturn() {
  out_ += '\r';
}

void VtTerminal::lineFeeds(size_t count) {
  out_.append(count, '\n');
}

void VtTerminal::moveUp(size_t count) {
  appendCsi(count, 'A');
}

void VtTerminal::moveDown(size_t count) {
  appendCsi(count, 'B');
}

void VtTerminal::moveRight(size_t count) {
  appendCsi(count, 'C');
}

void VtTerminal::moveLeft(size_t count) {
  appendCsi(count, 'D');
}

void VtTerminal::eraseToEndOfLine() {
  out_ += kEraseToEndOfLine;
}

void VtTerminal::showCursor(bool visible) {
  out_ += visible ? kShowCursor : kHideCursor;
}

void VtTerminal::flush() {
  if (out_.empty()) return;
  write(out_);
  out_.clear();
}

// CUU (A), CUD (B), CUF (C), CUB (D): ESC [ n letter, n 1 by default.
void VtTerminal::appendCsi(size_t count, char command) {
  out_ += "\x1b[";
  if (count != 1) out_ += std::to_string(count);
  out_ += command;
}

TerminalRenderer::TerminalRenderer(TerminalOutput& terminal) : terminal_(terminal) {
  terminal_.quietEcho();
}

TerminalRenderer::~TerminalRenderer() {
  terminal_.restoreEcho();
}

void TerminalRenderer::glyphWritten(CursorPos at, uint8_t glyph) {
  const size_t row = scrolls_ + at.row;
  moveTo(row, at.column);
  terminal_.text(cp437ToUtf8(glyph));
  if (at.column + 1 >= kScreenColumns) {
    // The terminal holds the cursor on the last column until the next
    // glyph; where it really is depends on the terminal, so the next move
    // starts with a CR.
    column_ = kScreenColumns - 1;
    pendingWrap_ = true;
  } else {
    column_ = at.column + 1;
  }
  if (!anyWritten_ || row > lastWrittenRow_) lastWrittenRow_ = row;
  anyWritten_ = true;
}

void TerminalRenderer::scrolled() {
  ++scrolls_;
}

void TerminalRenderer::cursorMoved(CursorPos to) {
  wantParked_ = to.row >= TextScreen::kRows;
  if (wantParked_) return;
  wantRow_ = scrolls_ + to.row;
  wantColumn_ = to.column;
}

void TerminalRenderer::flush() {
  if (wantParked_) {
    if (!hidden_) terminal_.showCursor(false);
    hidden_ = true;
  } else {
    if (begun_ || wantRow_ != 0 || wantColumn_ != 0) moveTo(wantRow_, wantColumn_);
    if (hidden_) terminal_.showCursor(true);
    hidden_ = false;
  }
  terminal_.flush();
}

void TerminalRenderer::finish() {
  if (anyWritten_) moveTo(lastWrittenRow_ + 1, 0);
  if (hidden_) terminal_.showCursor(true);
  hidden_ = false;
  terminal_.flush();
  terminal_.restoreEcho();
}

void TerminalRenderer::suspend() {
  finish();
}

void TerminalRenderer::resume(const TextScreen& screen) {
  terminal_.quietEcho();
  // Where the shell left the cursor is the run's row 0 now; what lies below
  // it is unknown, so every row is drawn whole and cleared behind its text.
  begun_ = false;
  row_ = 0;
  column_ = 0;
  pendingWrap_ = false;
  deepest_ = 0;
  hidden_ = false;  // the shell shows its cursor
  if (anyWritten_) {
    for (size_t row = 0; row <= lastWrittenRow_; ++row) {
      moveTo(row, 0);
      redrawRow(screen.absoluteRow(row));
    }
  }
  flush();
}

void TerminalRenderer::redrawRow(const TextScreen::Row& cells) {
  size_t end = cells.size();
  while (end > 0 && cells[end - 1] == ' ') --end;
  std::string text;
  for (size_t column = 0; column < end; ++column) appendCp437AsUtf8(text, cells[column]);
  if (!text.empty()) terminal_.text(text);
  if (end == cells.size()) {
    // The cursor waits on the last column; EL there would erase that cell.
    column_ = kScreenColumns - 1;
    pendingWrap_ = true;
    return;
  }
  terminal_.eraseToEndOfLine();
  column_ = static_cast<int>(end);
}

void TerminalRenderer::moveTo(size_t row, int column) {
  if (!begun_) {
    terminal_.carriageReturn();  // the screen's column 0 is the terminal's
    begun_ = true;
  }
  if (pendingWrap_) {
    terminal_.carriageReturn();
    column_ = 0;
    pendingWrap_ = false;
  }
  if (row > deepest_) {
    if (row_ < deepest_) terminal_.moveDown(deepest_ - row_);
    if (column_ != 0) terminal_.carriageReturn();
    column_ = 0;
    // Line feeds, not cursor-down: on the bottom line they scroll.
    terminal_.lineFeeds(row - deepest_);
    deepest_ = row;
  } else if (row < row_) {
    terminal_.moveUp(row_ - row);
  } else if (row > row_) {
    terminal_.moveDown(row - row_);
  }
  row_ = row;
  if (column == column_) return;
  if (column == 0) {
    terminal_.carriageReturn();
  } else if (column > column_) {
    terminal_.moveRight(static_cast<size_t>(column - column_));
  } else {
    terminal_.moveLeft(static_cast<size_t>(column_ - column));
  }
  column_ = column;
}

std::string transcriptText(const TextScreen& screen) {
  std::string out;
  for (const std::string& row : screen.writtenRows()) {
    out += cp437RowToUtf8(row);
    out += '\n';
  }
  return out;
}

}  // namespace tavo
