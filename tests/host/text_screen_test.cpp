/*
 * Drives a TextScreen of 25 rows by 80 columns and checks where glyphs land, when it scrolls and
 * what its transcript keeps. A case is a list of Steps, which run() replays on a fresh screen
 * before the transcript rows, the cursor and the scroll count are compared. Transcript rows
 * include those scrolled away and have their trailing blanks cut, while rowText() gives a visible
 * row at its full 80 columns. The last test attaches an observer and compares the order of its
 * events.
 */
#include "host/text_screen.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavo {
namespace {

// One call on the screen: text through printText, a single glyph, or a
// cursor move.
struct Step {
  // Selects the field that counts: text, glyph or pos. The other two keep their defaults and run()
  // ignores them.
  enum Kind { Text, Glyph, Move } kind;
  std::string text;
  uint8_t glyph = 0;
  CursorPos pos{};
};
Step text(std::string t) {
  return {Step::Text, std::move(t)};
}
// Goes through putGlyph(), so CR and LF given this way are drawn, whereas in text() they move the
// cursor.
Step glyph(uint8_t g) {
  return {Step::Glyph, {}, g};
}
Step move(uint8_t row, uint8_t column) {
  return {Step::Move, {}, 0, {row, column}};
}

void run(TextScreen& screen, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Text:
        screen.printText(s.text);
        break;
      case Step::Glyph:
        screen.putGlyph(s.glyph);
        break;
      case Step::Move:
        screen.setCursor(s.pos);
        break;
    }
  }
}

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

// Both ends are included, so 0 to 29 gives thirty rows.
std::vector<std::string> numberedLines(int from, int to) {
  std::vector<std::string> rows;
  for (int i = from; i <= to; ++i) rows.push_back("line " + std::to_string(i));
  return rows;
}

// The last line has its CR LF too, which leaves the cursor one row below it. Thirty lines would
// put it on row 30; the bottom row is 24, hence 6 scrolls.
std::string numberedText(int count) {
  std::string t;
  for (int i = 0; i < count; ++i) t += "line " + std::to_string(i) + "\r\n";
  return t;
}

TEST(TextScreen, TeletypeRules) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> rows;  // writtenRows()
    CursorPos cursor;
    size_t scrolled = 0;
  };
  // The cursor wraps as soon as column 79 is filled, not when the next glyph comes. So 80
  // characters already put it at row 1, column 0, and a CR LF after them goes on to row 2 and
  // leaves row 1 blank, while 79 characters and CR LF end on row 1. On row 24 the same wrap, or an
  // LF, scrolls and keeps the cursor on that row. Row 127 is off the screen: what is printed there
  // is dropped and scrolls nothing, until a move brings the cursor back.
  const std::vector<Case> cases = {
      {"CR returns to column 0 of the same row", {text("AB\rC")}, {"CB"}, {0, 1}},
      {"LF goes down and keeps the column", {text("A\nB")}, {"A", " B"}, {1, 2}},
      {"CR LF starts the next row", {text("ab\r\ncd")}, {"ab", "cd"}, {1, 2}},
      {"79 characters and CR LF take one row",
       {text(repeat('x', 79) + "\r\n")},
       {repeat('x', 79)},
       {1, 0}},
      {"a box's last row leaves the cursor at column 79",
       {text(repeat('-', 79))},
       {repeat('-', 79)},
       {0, 79}},
      {"a glyph at column 79 wraps the cursor", {text(repeat('x', 80))}, {repeat('x', 80)}, {1, 0}},
      {"the 81st character is on the next row",
       {text(repeat('x', 80) + "y")},
       {repeat('x', 80), "y"},
       {1, 1}},
      {"80 characters and CR LF leave a blank row",
       {text(repeat('x', 80) + "\r\nz")},
       {repeat('x', 80), "", "z"},
       {2, 1}},
      {"LF on the bottom row scrolls", {move(24, 3), text("a\nb")}, {"   a", "    b"}, {24, 5}, 1},
      {"a wrap on the bottom row scrolls",
       {move(24, 79), glyph('q'), glyph('r')},
       {repeat(' ', 79) + "q", "r"},
       {24, 1},
       1},
      {"rows scrolled off the top stay in the transcript",
       {text(numberedText(30))},
       numberedLines(0, 29),
       {24, 0},
       6},
      {"only CR and LF are interpreted; other controls are glyphs",
       {text("\x1b[2J\a\b\t\x7f")},
       {"\x1b[2J\a\b\t\x7f"},
       {0, 8}},
      {"putGlyph shows CR and LF as glyphs",
       {glyph('\r'), glyph('\n'), glyph(0)},
       {std::string("\r\n\0", 3)},
       {0, 3}},
      {"a parked cursor ignores text, CR and LF",
       {text("ab"), move(127, 79), text("XYZ\r\n"), glyph('Q')},
       {"ab"},
       {127, 79}},
      {"the cursor comes back from row 127",
       {text("ab"), move(127, 79), text("lost"), move(3, 5), text("Q")},
       {"ab", "", "", "     Q"},
       {3, 6}},
      {"a column beyond the screen is the last column",
       {move(2, 200), glyph('e')},
       {repeat(' ', 79) + "e"},
       {3, 0}},
      {"the transcript starts at the first row written",
       {move(5, 0), text("x"), move(2, 1), text("y")},
       {" y", "", "", "x"},
       {2, 2}},
      {"trailing spaces are cut, inner ones kept", {text("a  b    ")}, {"a  b"}, {0, 8}},
      {"nothing written, no rows", {text("\r\n\n"), move(10, 10)}, {}, {10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextScreen screen;
    run(screen, c.steps);
    // A transcript begins at the first row that holds something, so a case that starts on row 24
    // does not list the blank rows above it.
    EXPECT_EQ(screen.writtenRows(), c.rows);
    EXPECT_EQ(screen.cursor(), c.cursor);
    EXPECT_EQ(screen.scrolledRows(), c.scrolled);
  }
}

TEST(TextScreen, VisibleRowsAfterScrolling) {
  TextScreen screen;
  screen.printText(numberedText(30));
  EXPECT_EQ(screen.rowText(0), "line 6" + repeat(' ', 74));
  EXPECT_EQ(screen.rowText(23), "line 29" + repeat(' ', 73));
  // The CR LF after the last line scrolled in this blank row.
  EXPECT_EQ(screen.rowText(24), repeat(' ', 80));
}

// The renderer sees every change in order: the glyph where it was written,
// the scroll, and then where the cursor went.
class Recorder : public ScreenObserver {
 public:
  std::vector<std::string> events;
  // The position is where the glyph was put, before the cursor moves on.
  void glyphWritten(CursorPos at, uint8_t g) override {
    events.push_back("glyph " + std::string(1, static_cast<char>(g)) + " " +
                     std::to_string(at.row) + "," + std::to_string(at.column));
  }
  void scrolled() override { events.push_back("scroll"); }
  void cursorMoved(CursorPos to) override {
    events.push_back("cursor " + std::to_string(to.row) + "," + std::to_string(to.column));
  }
};

TEST(TextScreen, ObserverSeesChangesInOrder) {
  TextScreen screen;
  Recorder recorder;
  screen.setObserver(&recorder);
  screen.setCursor({24, 79});
  // The glyph fills the last cell, so the screen scrolls and the cursor goes to 24,0. The CR then
  // reports 24,0 a second time, although nothing moved.
  screen.printText("a\r");
  screen.setCursor(kParkedCursor);
  // With the cursor parked neither the glyph nor the LF causes an event, so the list ends with the
  // move to 127,79.
  screen.printText("b\n");
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"cursor 24,79", "glyph a 24,79", "scroll", "cursor 24,0",
                                      "cursor 24,0", "cursor 127,79"}));
}

}  // namespace
}  // namespace tavo
