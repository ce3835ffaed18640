// A POSIX terminal for the live screen: bytes written whole to its
// descriptor, echo turned off through termios.
#pragma once

#include <termios.h>

#include <string_view>

#include "host/terminal_screen.h"

namespace tavo {

class PosixTerminal final : public TerminalOutput {
 public:
  explicit PosixTerminal(int fd) : fd_(fd) {}
  // Puts echo back if restoreEcho() was not called.
  ~PosixTerminal() override { restoreEcho(); }
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  void write(std::string_view bytes) override;
  void quietEcho() override;
  void restoreEcho() override;

 private:
  int fd_;
  termios saved_{};
  bool restoreEcho_ = false;
};

// True when the terminal on fd reports fewer than the screen's 80 columns:
// its lines would wrap where the screen's do not and every later cursor move
// would land wrong.
bool terminalTooNarrow(int fd);

}  // namespace tavo
