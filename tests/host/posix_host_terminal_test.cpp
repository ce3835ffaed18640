// The live screen, rendered into a pseudo-terminal and read back through a
// strict model of a VT100: any byte the model does not understand, and any
// cursor move whose outcome differs between terminals (a move while the
// cursor waits on the last column, a move past an edge), is a fault.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "host/cp437.h"
#include "host/posix_host.h"
#include "host/posix_terminal.h"
#include "host/terminal_screen.h"
#include "support/child_process.h"

namespace tavo {
namespace {

class VtModel {
 public:
  VtModel(int rows, int columns, int startRow) : rows_(rows), columns_(columns), row_(startRow) {
    for (int i = 0; i < rows; ++i) history_.emplace_back(columns, " ");
  }

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && fault.empty();) i = step(bytes, i);
  }

  std::string fault;  // the first thing the model could not take
  bool cursorVisible = true;

  size_t cursorLine() const { return top_ + static_cast<size_t>(row_); }
  int cursorColumn() const { return column_; }
  bool pendingWrap() const { return pendingWrap_; }
  const std::string& cell(size_t line, int column) const {
    return history_[line][static_cast<size_t>(column)];
  }

  // Every line from `first` on, trailing blanks cut, blank lines at the end
  // dropped.
  std::vector<std::string> lines(size_t first) const {
    std::vector<std::string> out;
    for (size_t i = first; i < history_.size(); ++i) {
      std::string line;
      for (const std::string& c : history_[i]) line += c;
      line.erase(line.find_last_not_of(' ') + 1);
      out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }

 private:
  size_t step(std::string_view b, size_t i) {
    const auto c = static_cast<uint8_t>(b[i]);
    if (c == 0x1B) return escape(b, i);
    if (c == '\r') {
      column_ = 0;
      pendingWrap_ = false;
      return i + 1;
    }
    if (c == '\n') {
      if (pendingWrap_) fault = "line feed while waiting on the last column";
      lineFeed();
      return i + 1;
    }
    if (c < 0x20 || c == 0x7F) {
      fault = "control byte " + std::to_string(c);
      return i + 1;
    }
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > b.size()) {
      fault = "broken UTF-8";
      return b.size();
    }
    char32_t code = length == 1 ? c : (c & (0x7F >> length));
    for (size_t k = 1; k < length; ++k) {
      const auto cont = static_cast<uint8_t>(b[i + k]);
      if ((cont & 0xC0) != 0x80) fault = "broken UTF-8";
      code = (code << 6) | (cont & 0x3F);
    }
    if (code >= 0x80 && code < 0xA0) fault = "C1 control";
    glyph(std::string(b.substr(i, length)));
    return i + length;
  }

  size_t escape(std::string_view b, size_t i) {
    size_t j = i + 1;
    if (j >= b.size() || b[j] != '[') {
      fault = "ESC not followed by [";
      return b.size();
    }
    ++j;
    std::string params;
    while (j < b.size() && (std::isdigit(static_cast<unsigned char>(b[j])) || b[j] == '?')) {
      params += b[j++];
    }
    if (j >= b.size()) {
      fault = "unfinished control sequence";
      return b.size();
    }
    const char final = b[j];
    if (params == "?25" && (final == 'l' || final == 'h')) {
      cursorVisible = final == 'h';
      return j + 1;
    }
    if (params.empty() && final == 'K') {
      // EL: where the cursor waits on the last column, terminals differ on
      // whether that cell goes too.
      if (pendingWrap_) fault = "erase while waiting on the last column";
      for (int k = column_; k < columns_; ++k) history_[cursorLine()][static_cast<size_t>(k)] = " ";
      return j + 1;
    }
    if (params.find('?') != std::string::npos ||
        std::string_view("ABCD").find(final) == std::string_view::npos) {
      fault = "unknown sequence ESC [" + params + final;
      return j + 1;
    }
    const int n = params.empty() ? 1 : std::stoi(params);
    if (pendingWrap_) fault = "cursor move while waiting on the last column";
    if (params == "1" || n == 0) fault = "needless count";
    switch (final) {
      case 'A':
        if (row_ - n < 0) fault = "cursor up past the top";
        row_ -= n;
        break;
      case 'B':
        if (row_ + n >= rows_) fault = "cursor down past the bottom";
        row_ += n;
        break;
      case 'C':
        if (column_ + n >= columns_) fault = "cursor right past the edge";
        column_ += n;
        break;
      case 'D':
        if (column_ - n < 0) fault = "cursor left past the edge";
        column_ -= n;
        break;
    }
    return j + 1;
  }

  void glyph(std::string g) {
    if (pendingWrap_) {
      fault = "glyph while waiting on the last column (relies on auto-wrap)";
      return;
    }
    history_[cursorLine()][static_cast<size_t>(column_)] = std::move(g);
    if (column_ + 1 == columns_) {
      pendingWrap_ = true;
    } else {
      ++column_;
    }
  }

  void lineFeed() {
    pendingWrap_ = false;
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    ++top_;
    if (top_ + static_cast<size_t>(rows_) > history_.size()) history_.emplace_back(columns_, " ");
  }

  int rows_;
  int columns_;
  std::vector<std::vector<std::string>> history_;  // lines scrolled away stay
  size_t top_ = 0;
  int row_ = 0;
  int column_ = 0;
  bool pendingWrap_ = false;
};

// A raw pseudo-terminal; a thread keeps reading what the program writes.
class Pty {
 public:
  Pty(unsigned short columns, unsigned short rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ioctl(master_, TIOCSWINSZ, &size);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<size_t>(n));
        arrived_.notify_all();
      }
    });
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);  // the reader sees the hang-up
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }

  // What the terminal received since the last call. A NUL written behind it
  // marks the end; the renderer never sends one.
  std::string take() {
    const char mark = '\0';
    EXPECT_EQ(write(slave_, &mark, 1), 1);
    std::unique_lock lock(mutex_);
    const bool got = arrived_.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return received_.find('\0') != std::string::npos; });
    EXPECT_TRUE(got) << "the terminal's output did not arrive";
    const size_t end = received_.find('\0');
    std::string out = received_.substr(0, end);
    received_.erase(0, end == std::string::npos ? end : end + 1);
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string received_;
};

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Three rows of a box, 79 characters each, CR LF between them: the cursor
// ends at column 79 of the bottom row.
std::string box() {
  return "\xDA" + std::string(77, '\xC4') + "\xBF\r\n" + "\xB3" + std::string(77, ' ') +
         "\xB3\r\n" + "\xC0" + std::string(77, '\xC4') + "\xD9";
}

std::vector<std::string> utf8Rows(const TextScreen& screen) {
  std::vector<std::string> rows;
  for (const std::string& r : screen.writtenRows()) rows.push_back(cp437RowToUtf8(r));
  return rows;
}

std::string repeatUtf8(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }
  Pty pty_{80, 25};
};

TEST_F(Terminal, BoxWithFieldsInItsCells) {
  PosixHost host({}, pty_.slave(), -1);
  ASSERT_TRUE(host.live());
  host.printText(box());
  const CursorPos boxCursor = host.getCursor();
  EXPECT_EQ(boxCursor, (CursorPos{2, 79}));
  host.setCursor({1, 8});
  host.printCounted(bytesOf("ROM27.bin"));
  host.setCursor({1, 50});
  host.printText("20000");
  host.setCursor(boxCursor);
  EXPECT_EQ(pty_.take(), "");  // buffered: no park, no wait yet

  host.finish();
  VtModel vt(25, 80, 0);
  vt.feed(pty_.take());
  EXPECT_EQ(vt.fault, "");
  const std::vector<std::string> expected = {
      "┌" + repeatUtf8("─", 77) + "┐",
      "│" + std::string(7, ' ') + "ROM27.bin" + std::string(33, ' ') + "20000" +
          std::string(23, ' ') + "│",
      "└" + repeatUtf8("─", 77) + "┘",
  };
  EXPECT_EQ(vt.lines(0), expected);
  EXPECT_EQ(utf8Rows(host.screen()), expected);
  // The prompt goes on a fresh line, with the cursor showing.
  EXPECT_EQ(vt.cursorLine(), 3u);
  EXPECT_EQ(vt.cursorColumn(), 0);
  EXPECT_TRUE(vt.cursorVisible);
}

TEST_F(Terminal, PrintedEscapeBytesStayGlyphs) {
  PosixHost host({}, pty_.slave(), -1);
  const uint8_t name[] = {0x1B, '[', '2', 'J', 0x9B, '2', 'J', 0x07, 0x00};
  host.printCounted(name);
  host.printChar(0x1B);
  host.printText("\x1b[31mred\x1b[0m\r\n");
  host.finish();
  const std::string out = pty_.take();
  VtModel vt(25, 80, 0);
  vt.feed(out);
  EXPECT_EQ(vt.fault, "");
  EXPECT_EQ(vt.lines(0), (std::vector<std::string>{"←[2J¢2J• ←←[31mred←[0m"}));
  for (std::string_view bad : {"\x1b[2J", "\x1b[31m", "\x1b[0m", "\x07", "\x9b"}) {
    EXPECT_EQ(out.find(bad), std::string::npos) << "leaked: " << ::testing::PrintToString(bad);
  }
}

TEST_F(Terminal, ProgressTicksShowAsTheyHappenWithTheCursorHidden) {
  PosixHost host({}, pty_.slave(), -1);
  VtModel vt(25, 80, 0);
  host.printText(box());
  const CursorPos boxCursor = host.getCursor();
  host.setCursor({1, 2});
  host.printText(std::string(10, '-'));
  for (uint8_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(int{i});
    host.setCursor({1, static_cast<uint8_t>(2 + i)});
    host.printChar(0xDB);
    host.setCursor(kParkedCursor);
    vt.feed(pty_.take());
    ASSERT_EQ(vt.fault, "");
    EXPECT_FALSE(vt.cursorVisible);
    EXPECT_EQ(vt.cell(1, 2 + i), "█");
    EXPECT_EQ(vt.cell(1, 3 + i), "-");
  }
  host.setCursor(boxCursor);
  host.waitMicroseconds(1);  // a wait brings the screen up to date
  vt.feed(pty_.take());
  EXPECT_EQ(vt.fault, "");
  EXPECT_TRUE(vt.cursorVisible);
  EXPECT_EQ(vt.cursorLine(), 2u);
  EXPECT_EQ(vt.cursorColumn(), 79);

  host.finish();
  vt.feed(pty_.take());
  EXPECT_EQ(vt.fault, "");
  EXPECT_EQ(vt.lines(0), utf8Rows(host.screen()));
  EXPECT_EQ(vt.cursorLine(), 3u);
  EXPECT_EQ(vt.cursorColumn(), 0);
  EXPECT_TRUE(vt.cursorVisible);
}

// Ctrl-Z: the terminal goes back to the shell below the run's rows; after
// fg the rows so far are drawn again where the shell left the cursor, over
// whatever stood there, and the run goes on drawing below the shell's lines.
TEST_F(Terminal, AfterAStopTheRunIsDrawnAgainBelowTheShellsLines) {
  TextScreen screen;
  PosixTerminal terminal(pty_.slave());
  TerminalRenderer renderer(terminal);
  screen.setObserver(&renderer);
  VtModel vt(25, 80, 0);
  const std::string full(80, 'w');  // a row to its last column
  screen.printText(full + box());
  screen.setCursor({2, 2});
  screen.printText(std::string(10, '-'));
  screen.setCursor({2, 2});
  screen.putGlyph(0xDB);
  screen.setCursor(kParkedCursor);
  renderer.flush();

  renderer.suspend();
  vt.feed(pty_.take());
  ASSERT_EQ(vt.fault, "");
  EXPECT_TRUE(vt.cursorVisible);
  EXPECT_EQ(vt.cursorLine(), 4u);
  EXPECT_EQ(vt.cursorColumn(), 0);
  const std::vector<std::string> before = vt.lines(0);
  ASSERT_EQ(before.size(), 4u);

  // What the shell writes meanwhile; then lines that hold old text, and the
  // cursor back at the start of the first of them, as after fg.
  vt.feed("[1]+  Stopped    tavo\r\n$ fg\r\ntavo\r\n");
  const std::string junk(80, 'j');
  vt.feed(junk + "\r\n" + junk + "\r\n" + junk + "\r\n" + junk + "\r\x1b[3A");
  ASSERT_EQ(vt.fault, "");

  renderer.resume(screen);
  screen.setCursor({2, 3});
  screen.putGlyph(0xDB);
  screen.setCursor(kParkedCursor);
  renderer.flush();
  vt.feed(pty_.take());
  ASSERT_EQ(vt.fault, "");
  EXPECT_FALSE(vt.cursorVisible) << "the cursor is not hidden again";

  renderer.finish();
  vt.feed(pty_.take());
  ASSERT_EQ(vt.fault, "");
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), {"[1]+  Stopped    tavo", "$ fg", "tavo"});
  for (const std::string& row : utf8Rows(screen)) expected.push_back(row);
  EXPECT_EQ(vt.lines(0), expected);
  EXPECT_EQ(utf8Rows(screen)[2].substr(0, 10), "│ ██");  // both ticks
  EXPECT_EQ(vt.cursorLine(), 11u);
  EXPECT_EQ(vt.cursorColumn(), 0);
  EXPECT_TRUE(vt.cursorVisible);
}

TEST_F(Terminal, StoppedWhileParkedLeavesTheTerminalSane) {
  PosixHost host({}, pty_.slave(), -1);
  VtModel vt(25, 80, 0);
  host.printText("Sending\r\n" + box());
  host.setCursor({2, 1});
  host.printChar(0xDB);
  host.setCursor(kParkedCursor);
  vt.feed(pty_.take());
  EXPECT_FALSE(vt.cursorVisible);
  host.finish();  // as after Ctrl-C: the run ends where it is
  vt.feed(pty_.take());
  EXPECT_EQ(vt.fault, "");
  EXPECT_TRUE(vt.cursorVisible);
  EXPECT_EQ(vt.cursorLine(), 4u);
  EXPECT_EQ(vt.cursorColumn(), 0);
}

// The screen scrolls and the cursor goes back up into rows that have moved;
// the terminal must agree wherever the run started and however tall it is.
TEST_F(Terminal, ScrollingAndWrappingAgreeWithTheScreen) {
  struct Case {
    int rows;
    int startRow;
  };
  for (const Case c : {Case{25, 0}, Case{25, 20}, Case{25, 24}, Case{60, 0}, Case{60, 40}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, starting on row " << c.startRow);
    PosixHost host({}, pty_.slave(), -1);
    for (int i = 0; i < 30; ++i) {
      host.printText("line " + std::to_string(i) + (i == 7 ? std::string(80, '=') : "") + "\r\n");
    }
    host.setCursor({0, 10});
    host.printText("TOP");
    host.setCursor({24, 77});
    host.printText("end");  // wraps on the bottom row: one more scroll
    host.setCursor({23, 0});
    host.printChar(0xB0);
    host.finish();
    VtModel vt(c.rows, 80, c.startRow);
    vt.feed(pty_.take());
    EXPECT_EQ(vt.fault, "");
    EXPECT_EQ(vt.lines(static_cast<size_t>(c.startRow)), utf8Rows(host.screen()));
    EXPECT_EQ(vt.cursorLine(), static_cast<size_t>(c.startRow) + utf8Rows(host.screen()).size());
    EXPECT_EQ(vt.cursorColumn(), 0);
  }
}

TEST_F(Terminal, NothingPrintedLeavesTheCursorWhereItWas) {
  PosixHost host({}, pty_.slave(), -1);
  host.setCursor(kParkedCursor);
  host.setCursor({0, 0});
  host.finish();
  const std::string out = pty_.take();
  VtModel vt(25, 80, 0);
  vt.feed(out);
  EXPECT_EQ(vt.fault, "");
  EXPECT_TRUE(vt.cursorVisible);
  EXPECT_EQ(vt.cursorLine(), 0u);
}

// Keys typed during the run are not echoed into the screen; the terminal is
// given back as it was. A child takes the terminal as its controlling one.
TEST_F(Terminal, NoEchoWhileLive) {
  const int status = testing::runInChild([&] {
    if (setsid() < 0 || ioctl(pty_.slave(), TIOCSCTTY, 0) != 0) return 100;
    termios t{};
    tcgetattr(pty_.slave(), &t);
    t.c_lflag |= ECHO;
    tcsetattr(pty_.slave(), TCSANOW, &t);
    int faults = 0;
    {
      PosixHost host({}, pty_.slave(), -1);
      host.printText("x");
      tcgetattr(pty_.slave(), &t);
      if (t.c_lflag & ECHO) faults |= 1;
      host.finish();
      tcgetattr(pty_.slave(), &t);
      if (!(t.c_lflag & ECHO)) faults |= 2;
    }
    return faults;
  });
  ASSERT_NE(status, -1) << "no child";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "the child cannot take the pseudo-terminal as its own";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NarrowTerminal, SaysSoAndShowsTheRowsAtTheEnd) {
  Pty pty(60, 25);
  ASSERT_TRUE(pty.ok());
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  {
    PosixHost host({}, pty.slave(), err[1]);
    EXPECT_FALSE(host.live());
    host.printText("Error: EPROM type not defined\r\n" + box());
    host.setCursor(kParkedCursor);
    host.waitMicroseconds(1);
    EXPECT_EQ(pty.take(), "");
    host.finish();
    EXPECT_EQ(pty.take(), "Error: EPROM type not defined\n┌" + repeatUtf8("─", 77) + "┐\n│" +
                              std::string(77, ' ') + "│\n└" + repeatUtf8("─", 77) + "┘\n");
  }
  char buffer[512];
  const ssize_t n = read(err[0], buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string message(buffer, static_cast<size_t>(n));
  EXPECT_NE(message.find("80 columns"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line: " << message;
  close(err[0]);
  close(err[1]);
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

TEST(TerminalDiagnostics, WaitForTheEndWhileTheScreenIsLiveAndGoAtOnceOtherwise) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "live" : "transcript");
    Pty pty(80, 25);
    ASSERT_TRUE(pty.ok());
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    char buffer[512];
    {
      PosixHost host(
          {}, terminal ? pty.slave() : -1, err[1],
          {terminal ? PosixHostOptions::Output::Terminal : PosixHostOptions::Output::Transcript});
      host.printText(box());
      host.reportDiagnostic("/dev/ttyUSB0: line lost while sending: Input/output error");
      const ssize_t early = read(err[0], buffer, sizeof buffer);
      EXPECT_EQ(early > 0, !terminal);
      host.finish();
      if (terminal) {
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
                  "tavo: /dev/ttyUSB0: line lost while sending: Input/output error\n");
      }
    }
    close(err[0]);
    close(err[1]);
  }
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// A watch's load ends with its status line, and its notes come with it: on
// the rows below it where standard error is the terminal (within 79
// columns, a long note broken after a word), cleared by the next load; on
// standard error at that moment where it is not.
TEST(TerminalDiagnostics, AWatchShowsEachLoadsNotesWithItsStatusLine) {
  const std::string lost = "/dev/ttyUSB0: line lost while sending: Input/output error";
  const std::string missing =
      "image file \"roms/Prüfung\x1b.bin\" not found (looked up from the current directory, "
      "case ignored)";
  const std::string missingNote =
      "tavo: image file \"roms/Prüfung\\e.bin\" not found (looked up from the current "
      "directory, case ignored)";
  for (bool errorOnTerminal : {true, false}) {
    SCOPED_TRACE(errorOnTerminal ? "standard error on the terminal" : "standard error a pipe");
    Pty pty(80, 25);
    ASSERT_TRUE(pty.ok());
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    const auto errorText = [&] {
      char buffer[512];
      const ssize_t n = read(err[0], buffer, sizeof buffer);
      return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    VtModel vt(25, 80, 0);
    {
      PosixHost host({}, pty.slave(), errorOnTerminal ? pty.slave() : err[1],
                     {PosixHostOptions::Output::Terminal});
      host.beginLoad();
      host.printText(box());
      host.reportDiagnostic(lost);
      host.reportDiagnostic(missing);
      host.endLoad();
      vt.feed(pty.take());
      EXPECT_EQ(errorText(), "") << "a note before the load's end";
      host.statusLine("Watching ROM27.bin | load 1 at 12:00:01: failed");
      vt.feed(pty.take());
      EXPECT_EQ(vt.fault, "");
      std::vector<std::string> expected = {
          "┌" + repeatUtf8("─", 77) + "┐",
          "│" + std::string(77, ' ') + "│",
          "└" + repeatUtf8("─", 77) + "┘",
          "Watching ROM27.bin | load 1 at 12:00:01: failed",
      };
      if (errorOnTerminal) {
        expected.push_back("tavo: " + lost);
        expected.push_back(
            "tavo: image file \"roms/Prüfung\\e.bin\" not found (looked up from the current");
        expected.push_back("      directory, case ignored)");
        EXPECT_EQ(errorText(), "");
      } else {
        EXPECT_EQ(errorText(), "tavo: " + lost + "\n" + missingNote + "\n");
      }
      EXPECT_EQ(vt.lines(0), expected);

      // The next load: the last one's notes gone with its rows.
      host.beginLoad();
      host.printText(box());
      host.endLoad();
      host.statusLine("Watching ROM27.bin | load 2 at 12:00:05: loaded");
      vt.feed(pty.take());
      EXPECT_EQ(vt.fault, "");
      expected.resize(3);
      expected.push_back("Watching ROM27.bin | load 2 at 12:00:05: loaded");
      EXPECT_EQ(vt.lines(0), expected);
      host.finish();
      vt.feed(pty.take());
    }
    EXPECT_EQ(vt.fault, "");
    EXPECT_EQ(errorText(), "") << "a note repeated at the end";
    close(err[0]);
    close(err[1]);
  }
}

// Rows stay on the screen: a note for which none is left below the load,
// and every note after it, goes out after the screen when the watch ends.
TEST(TerminalDiagnostics, NotesBeyondTheScreensLastRowWaitForTheEnd) {
  Pty pty(80, 25);
  ASSERT_TRUE(pty.ok());
  const std::string two = "image file \"" + std::string(70, 'n') + ".bin\" not found";
  std::string screen;
  {
    PosixHost host({}, pty.slave(), pty.slave(), {PosixHostOptions::Output::Terminal});
    host.beginLoad();
    for (int row = 0; row < 21; ++row) host.printText("text\r\n");
    host.printText("text");
    host.endLoad();
    host.reportDiagnostic("first");
    host.reportDiagnostic(two);
    host.reportDiagnostic("third");
    host.statusLine("Watching ROM27.bin | load 1 at 12:00:01: failed");
    VtModel vt(25, 80, 0);
    vt.feed(pty.take());
    EXPECT_EQ(vt.fault, "");
    const std::vector<std::string> lines = vt.lines(0);
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[22], "Watching ROM27.bin | load 1 at 12:00:01: failed");
    EXPECT_EQ(lines[23], "tavo: first");
    host.finish();
    screen = pty.take();
  }
  const std::string end = "tavo: " + two + "\ntavo: third\n";
  ASSERT_GE(screen.size(), end.size());
  EXPECT_EQ(screen.substr(screen.size() - end.size()), end);
}

}  // namespace
}  // namespace tavo
