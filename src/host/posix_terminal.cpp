#include "host/posix_terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "host/interrupt.h"
#include "host/text_screen.h"
#include "os/posix_fd_write.h"

namespace tavo {

void PosixTerminal::write(std::string_view bytes) {
  // A terminal stopped by XOFF takes nothing: a signal's end does not wait
  // for it, and what it did not take is dropped.
  writeUnlessStopped(fd_, bytes, [] { return pendingSignal() != 0; });
}

void PosixTerminal::quietEcho() {
  // Only a foreground process may change the terminal without being stopped.
  if (restoreEcho_) return;
  if (::tcgetpgrp(fd_) == ::getpgrp() && ::tcgetattr(fd_, &saved_) == 0 &&
      (saved_.c_lflag & ECHO) != 0) {
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restoreEcho_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
}

void PosixTerminal::restoreEcho() {
  if (!restoreEcho_) return;
  restoreEcho_ = false;
  // TCSADRAIN: the settings change once the output above is on the screen;
  // at once where a signal stops the run, as a stopped terminal (XOFF)
  // would hold the drain for as long as it stays stopped.
  while (::tcsetattr(fd_, pendingSignal() != 0 ? TCSANOW : TCSADRAIN, &saved_) != 0 &&
         errno == EINTR) {
  }
}

bool terminalTooNarrow(int fd) {
  winsize size{};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 &&
         size.ws_col < TextScreen::kColumns;
}

}  // namespace tavo
