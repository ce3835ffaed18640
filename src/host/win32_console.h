// A Windows console for the live screen. The renderer's few VT100 moves are
// carried out through the console functions (SetConsoleCursorPosition and
// the like), which every Windows console has, wine's included; the glyphs go
// out as UTF-16 through WriteConsoleW, with the console's output code page
// set to UTF-8 for whatever else writes to it. Echo of typed keys is the
// input handle's ENABLE_ECHO_INPUT. Every mode and the code page are put
// back at the end.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/terminal_screen.h"

namespace tavo {

class Win32Console final : public TerminalOutput {
 public:
  // `output` is the console's screen buffer handle.
  explicit Win32Console(void* output);
  ~Win32Console() override;
  Win32Console(const Win32Console&) = delete;
  Win32Console& operator=(const Win32Console&) = delete;

  void write(std::string_view bytes) override;
  void quietEcho() override;
  void restoreEcho() override;

 private:
  void* output_;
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
