// The device notes on a POSIX system: standard error, one write a line.
#include <unistd.h>

#include <cstddef>
#include <string>

#include "host/note_text.h"
#include "port/serial_device.h"

namespace tavo {

void printDiagnostic(const std::string& line) {
  // One write, so that the line stays whole next to other output.
  std::string text = "tavo: " + escapeControls(line) + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tavo
