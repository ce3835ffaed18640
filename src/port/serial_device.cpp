#include "port/serial_device.h"

#include <unistd.h>

#include "host/note_text.h"

namespace tavo {

std::string LineFormat::text() const {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  std::string text = std::to_string(dataBits);
  text += kParity[static_cast<int>(parity)];
  switch (stopBits) {
    case StopBits::One:
      text += "1";
      break;
    case StopBits::OneAndHalf:
      text += "1.5";
      break;
    case StopBits::Two:
      text += "2";
      break;
  }
  return text;
}

uint32_t LineFormat::halfBitsPerFrame() const {
  uint32_t bits = 1u + dataBits + (parity == Parity::None ? 0u : 1u);
  uint32_t stopHalves = stopBits == StopBits::One ? 2u : stopBits == StopBits::OneAndHalf ? 3u : 4u;
  return 2 * bits + stopHalves;
}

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
