// A Windows console for the live screen. The renderer's steps are held until
// flush() and then carried out in order through the console functions
// (SetConsoleCursorPosition and the like), which every Windows console has,
// wine's and one without virtual terminal processing among them; the glyphs
// and line feeds go out as UTF-16 through WriteConsoleW, with the console's
// output code page set to UTF-8 for whatever else writes to it. Echo of
// typed keys is the input handle's ENABLE_ECHO_INPUT. Every mode and the code
// page are put back at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/terminal_screen.h"

namespace tavo {

class Win32Console final : public TerminalOutput {
 public:
  // `output` is the console's screen buffer handle.
  explicit Win32Console(void* output);
  ~Win32Console() override;
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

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
  void quietEcho() override;
  void restoreEcho() override;

 private:
  enum class Step : uint8_t { Text, CarriageReturn, Up, Down, Right, Left, Erase, Show, Hide };
  struct Held {
    Step step;
    size_t count;  // cells to move, or bytes of held text
  };
  void hold(Step step, size_t count);
  // False when the console failed: the steps after it are dropped.
  bool carryOut(Held held, std::string_view text);

  void* output_;
  std::vector<Held> held_;
  std::string text_;  // the held text steps' bytes, one after another
  uint32_t savedOutputMode_ = 0;
  bool restoreOutputMode_ = false;
  uint32_t savedInputMode_ = 0;
  bool restoreEcho_ = false;
};

// True when the handle is a console.
bool isConsole(void* handle);
// True when the console is narrower than the screen's 80 columns.
bool consoleTooNarrow(void* handle);
// Writes the UTF-8 bytes whole: to a console as UTF-16, anywhere else as they
// are. False when not all could be written (GetLastError says why).
bool writeUtf8(void* handle, std::string_view bytes);

}  // namespace tavo
