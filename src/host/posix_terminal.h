// A POSIX terminal for the live screen: the renderer's steps as VT100
// sequences (VtTerminal), written whole to its descriptor; echo turned off
// through termios.
#pragma once

#include <termios.h>

#include <string_view>

#include "host/terminal_screen.h"

namespace tavo {

class PosixTerminal final : public VtTerminal {
 public:
  explicit PosixTerminal(int fd) : fd_(fd) {}
  // Puts echo back if restoreEcho() was not called.
  ~PosixTerminal() override { restoreEcho(); }
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  void quietEcho() override;
  void restoreEcho() override;

 private:
  void write(std::string_view bytes) override;

  int fd_;
  termios saved_{};
  bool restoreEcho_ = false;
};

// True when the terminal on fd reports fewer than the screen's 80 columns:
// its lines would wrap where the screen's do not and every later cursor move
// would land wrong.
bool terminalTooNarrow(int fd);

}  // namespace tavo
