/*
 * Turns a line format into its short name and its frame length, and words the advice for a device
 * without modem lines.
 */
#include "port/serial_device.h"

namespace tavo {

std::string LineFormat::text() const {
  // Indexed by the enumerator's value, so the letters must keep the order of Parity.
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
  // 5N1.5 gives 6 bits before the stop and 3 stop halves: 2 * 6 + 3 = 15.
  uint32_t stopHalves = stopBits == StopBits::One ? 2u : stopBits == StopBits::OneAndHalf ? 3u : 4u;
  return 2 * bits + stopHalves;
}

std::string noModemLinesText(std::string_view path) {
  std::string wired;
  // Doubling keeps a path's own comma distinct from the one before the option: "a,b" becomes
  // "a,,b,dsr=dtr".
  for (char c : path) wired += c == ',' ? std::string(",,") : std::string(1, c);
  return std::string(path) +
         ": no modem control lines, so DSR cannot be read; a line without a DSR wire is "
         "wired as \"" +
         wired + ",dsr=dtr\"";
}

}  // namespace tavo
