#include "host/terminal_screen.h"

#include <cstdint>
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

TerminalRenderer::TerminalRenderer(TerminalOutput& terminal) : terminal_(terminal) {
  terminal_.quietEcho();
}

TerminalRenderer::~TerminalRenderer() {
  terminal_.restoreEcho();
}

void TerminalRenderer::glyphWritten(CursorPos at, uint8_t glyph) {
  const size_t row = scrolls_ + at.row;
  moveTo(row, at.column);
  appendCp437AsUtf8(out_, glyph);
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
  if (out_.size() >= kFlushThreshold) writeOut();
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
    if (!hidden_) out_ += kHideCursor;
    hidden_ = true;
  } else {
    if (begun_ || wantRow_ != 0 || wantColumn_ != 0) moveTo(wantRow_, wantColumn_);
    if (hidden_) out_ += kShowCursor;
    hidden_ = false;
  }
  writeOut();
}

void TerminalRenderer::finish() {
  if (anyWritten_) moveTo(lastWrittenRow_ + 1, 0);
  if (hidden_) out_ += kShowCursor;
  hidden_ = false;
  writeOut();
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
  for (size_t column = 0; column < end; ++column) appendCp437AsUtf8(out_, cells[column]);
  if (end == cells.size()) {
    // The cursor waits on the last column; EL there would erase that cell.
    column_ = kScreenColumns - 1;
    pendingWrap_ = true;
    return;
  }
  out_ += kEraseToEndOfLine;
  column_ = static_cast<int>(end);
}

void TerminalRenderer::moveTo(size_t row, int column) {
  if (!begun_) {
    out_ += '\r';  // the screen's column 0 is the terminal's
    begun_ = true;
  }
  if (pendingWrap_) {
    out_ += '\r';
    column_ = 0;
    pendingWrap_ = false;
  }
  if (row > deepest_) {
    if (row_ < deepest_) appendCsi(deepest_ - row_, 'B');
    if (column_ != 0) out_ += '\r';
    column_ = 0;
    // Line feeds, not cursor-down: on the bottom line they scroll.
    out_.append(row - deepest_, '\n');
    deepest_ = row;
  } else if (row < row_) {
    appendCsi(row_ - row, 'A');
  } else if (row > row_) {
    appendCsi(row - row_, 'B');
  }
  row_ = row;
  if (column == column_) return;
  if (column == 0) {
    out_ += '\r';
  } else if (column > column_) {
    appendCsi(static_cast<size_t>(column - column_), 'C');
  } else {
    appendCsi(static_cast<size_t>(column_ - column), 'D');
  }
  column_ = column;
}

// CUU (A), CUD (B), CUF (C), CUB (D): ESC [ n letter, n 1 by default.
void TerminalRenderer::appendCsi(size_t count, char command) {
  out_ += "\x1b[";
  if (count != 1) out_ += std::to_string(count);
  out_ += command;
}

void TerminalRenderer::writeOut() {
  if (out_.empty()) return;
  terminal_.write(out_);
  out_.clear();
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
