// The DOS text screen on a terminal or as a transcript.
//
// Live. A TerminalRenderer watches a TextScreen and repeats every change on a
// terminal. The screen's row 0 is the terminal line on which the run
// started, rows are counted from it including those the screen has scrolled
// away, and the terminal's cursor follows with relative movements only, so
// the tool works below whatever the shell printed before. A row the terminal
// has not reached yet is opened with line feeds, which scroll the terminal as
// the screen scrolls. The terminal may hold what it is told until flush()
// (the host calls it when the cursor is parked, after every progress tick,
// and at every wait) and at finish(). Echo is off from construction to
// finish() when the process is in the foreground, so typed keys cannot move
// the terminal's cursor; the cursor is hidden while the screen's is parked.
// Every byte of screen text is shown as its code page 437 glyph, never as a
// control sequence. The renderer tells the terminal what to do (text, a
// move, an erase, the cursor shown or hidden); the terminal itself is the
// platform's: a POSIX terminal encodes it as VT100 sequences (VtTerminal,
// posix_terminal.h), the Windows console does it with the console functions
// (win32_console.h). Either also turns echo off and on.
//
// Transcript. Anywhere else the rows the run wrote are the text of the run:
// every written row, trailing spaces removed, in UTF-8, one line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/text_screen.h"

namespace tavo {

// What the renderer does to a terminal. Nothing need reach the terminal
// before flush().
class TerminalOutput {
 public:
  virtual ~TerminalOutput() = default;
  // Glyphs in UTF-8 at the cursor, which moves past them; after one in the
  // last column it stays there until the next glyph or move.
  virtual void text(std::string_view utf8) = 0;
  // The cursor to the start of its line.
  virtual void carriageReturn() = 0;
  // From the start of a line, `count` lines down; on the bottom line the
  // terminal scrolls.
  virtual void lineFeeds(size_t count) = 0;
  // The cursor `count` cells up, down, right or left, held at the screen's edge.
  virtual void moveUp(size_t count) = 0;
  virtual void moveDown(size_t count) = 0;
  virtual void moveRight(size_t count) = 0;
  virtual void moveLeft(size_t count) = 0;
  // Blanks from the cursor to the end of its line; the cursor stays.
  virtual void eraseToEndOfLine() = 0;
  virtual void showCursor(bool visible) = 0;
  // Everything so far on the terminal, or as much as it takes before it fails.
  virtual void flush() = 0;
  // Keys typed during the run would be echoed at the cursor and move the
  // terminal's cursor behind the renderer's back (an Enter moves every
  // later row); DOS did not echo them either. Off where the process may
  // change it; a second call does nothing.
  virtual void quietEcho() = 0;
  // Echo as it was before quietEcho(), once the output flushed so far is shown.
  virtual void restoreEcho() = 0;
};

// A terminal that understands VT100 (ECMA-48): each step as its sequence,
// collected and written out at flush(), and before that whenever a long run
// of text has filled the buffer.
class VtTerminal : public TerminalOutput {
 public:
  void text(std::string_view utf8) override;
  void carriageReturn() override;
  void lineFeeds(size_t count) override;
  void moveUp(size_t count) override;
  void moveDown(size_t count) override;
  void moveRight(size_t count) override;
  void moveLeft(size_t count) override;
  void eraseToEndOfLine() override;
  void showCursor(bool visible) override;
  void flush() override;

 protected:
  // Every byte, or as many as the terminal takes before it fails.
  virtual void write(std::string_view bytes) = 0;

 private:
  void appendCsi(size_t count, char command);

  std::string out_;
};

// Repeats the changes of the text screen on a terminal.
class TerminalRenderer final : public ScreenObserver {
 public:
  // Echo goes off here; the terminal outlives the renderer.
  explicit TerminalRenderer(TerminalOutput& terminal);
  // Puts echo back if finish() did not.
  ~TerminalRenderer() override;
  TerminalRenderer(const TerminalRenderer&) = delete;
  TerminalRenderer& operator=(const TerminalRenderer&) = delete;

  // ScreenObserver
  void glyphWritten(CursorPos at, uint8_t glyph) override;
  void scrolled() override;
  void cursorMoved(CursorPos to) override;

  // Brings the terminal's cursor to the screen's and writes everything out.
  void flush();

  // The cursor visible, at the start of the line below the last one written,
  // where the shell's prompt belongs; echo as it was before the run.
  void finish();

  // Before the process stops (Ctrl-Z): the terminal as finish() leaves it,
  // so the shell works below the run's rows.
  void suspend();
  // Once the process goes on: the terminal's line where the cursor stands
  // (the shell's fresh line after fg) becomes the run's first row, the rows
  // of `screen` so far are drawn again there, echo goes off again, and the
  // cursor is hidden where the screen's is parked.
  void resume(const TextScreen& screen);

 private:
  void redrawRow(const TextScreen::Row& cells);
  void moveTo(size_t row, int column);

  TerminalOutput& terminal_;
  size_t scrolls_ = 0;  // rows the screen has scrolled away
  bool begun_ = false;
  // The terminal's cursor, in rows from the line where the run started.
  size_t row_ = 0;
  int column_ = 0;
  bool pendingWrap_ = false;
  size_t deepest_ = 0;  // the lowest row the terminal has reached
  bool anyWritten_ = false;
  size_t lastWrittenRow_ = 0;
  bool hidden_ = false;
  // The screen's cursor.
  bool wantParked_ = false;
  size_t wantRow_ = 0;
  int wantColumn_ = 0;
};

// The transcript of a screen: its written rows in UTF-8, one line each.
std::string transcriptText(const TextScreen& screen);

}  // namespace tavo
