// The renderer's steps as VT100 sequences: each step's bytes, and when they
// reach the terminal.

#include "host/terminal_screen.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {
namespace {

// Keeps every write as it came.
class RecordingVt final : public VtTerminal {
 public:
  // The base leaves both echo steps to its subclasses. A recorder has no terminal settings to
  // change, so they are empty.
  void quietEcho() override {}
  void restoreEcho() override {}
  std::vector<std::string> writes;

 private:
  // One entry for each call, so the tests can tell a single write of all bytes from several small
  // ones.
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
};

TEST(VtTerminal, EachStepIsItsSequence) {
  struct Case {
    const char* what;
    std::function<void(VtTerminal&)> step;
    std::string bytes;
  };
  const Case cases[] = {
      {"text", [](VtTerminal& t) { t.text("A\xe2\x94\x80"); }, "A\xe2\x94\x80"},
      {"carriage return", [](VtTerminal& t) { t.carriageReturn(); }, "\r"},
      {"line feeds", [](VtTerminal& t) { t.lineFeeds(3); }, "\n\n\n"},
      {"up one", [](VtTerminal& t) { t.moveUp(1); }, "\x1b[A"},
      {"up", [](VtTerminal& t) { t.moveUp(12); }, "\x1b[12A"},
      {"down one", [](VtTerminal& t) { t.moveDown(1); }, "\x1b[B"},
      {"down", [](VtTerminal& t) { t.moveDown(24); }, "\x1b[24B"},
      {"right one", [](VtTerminal& t) { t.moveRight(1); }, "\x1b[C"},
      {"right", [](VtTerminal& t) { t.moveRight(79); }, "\x1b[79C"},
      {"left one", [](VtTerminal& t) { t.moveLeft(1); }, "\x1b[D"},
      {"left", [](VtTerminal& t) { t.moveLeft(40); }, "\x1b[40D"},
      {"erase", [](VtTerminal& t) { t.eraseToEndOfLine(); }, "\x1b[K"},
      {"show cursor", [](VtTerminal& t) { t.showCursor(true); }, "\x1b[?25h"},
      {"hide cursor", [](VtTerminal& t) { t.showCursor(false); }, "\x1b[?25l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingVt vt;
    c.step(vt);
    EXPECT_TRUE(vt.writes.empty()) << "written before the flush";
    vt.flush();
    // Comparing with a one-element vector checks two things at once: the bytes, and that they went
    // out in one write.
    EXPECT_EQ(vt.writes, std::vector<std::string>{c.bytes});
    vt.flush();
    EXPECT_EQ(vt.writes.size(), 1u) << "a flush with nothing held writes";
  }
}

TEST(VtTerminal, StepsGoOutTogetherInTheirOrderAtTheFlush) {
  RecordingVt vt;
  vt.carriageReturn();
  vt.lineFeeds(1);
  vt.text("ab");
  vt.moveLeft(2);
  vt.eraseToEndOfLine();
  vt.showCursor(false);
  EXPECT_TRUE(vt.writes.empty());
  vt.flush();
  EXPECT_EQ(vt.writes, std::vector<std::string>{"\r\nab\x1b[2D\x1b[K\x1b[?25l"});
}

// A long run of text is not held whole until the flush; a move never sends
// what is held on its own.
TEST(VtTerminal, ALongRunOfTextGoesOutBeforeTheFlush) {
  RecordingVt vt;
  const std::string glyph = "\xe2\x96\x88";  // three bytes
  size_t held = 0;
  // Each turn adds six bytes: three for the move (ESC [ C) and three for the glyph. The bounds
  // checked here and below, 16384 to 16390, hold one multiple of six, so the write has to come on
  // turn 2731, at 16386 bytes.
  while (vt.writes.empty()) {
    vt.moveRight(1);
    vt.text(glyph);
    held += 3 + 3;
    ASSERT_LE(held, 16384u + 6) << "never written";
  }
  EXPECT_GE(vt.writes.front().size(), 16384u);
  // Equality means that the glyph which reached the limit went out whole, together with everything
  // held before it.
  EXPECT_EQ(vt.writes.front().size(), held);
  vt.moveRight(1);
  vt.moveRight(1);
  EXPECT_EQ(vt.writes.size(), 1u);
  vt.flush();
  // Only the two later moves are in the second write, so the bytes of the first one are not sent
  // twice.
  EXPECT_EQ(vt.writes.back(), "\x1b[C\x1b[C");
}

}  // namespace
}  // namespace tavo
