#include "port/net/tcp_device.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavo {

namespace {

constexpr size_t kGreetingBytes = 80;  // what a server's first words are kept for a note

}  // namespace

void TcpProtocol::queueData(std::span<const uint8_t> data) {
  output_.insert(output_.end(), data.begin(), data.end());
}

void TcpProtocol::take(std::span<const uint8_t> bytes) {
  // The emulator never sends: what comes is the server's own words, or noise.
  if (greeting_.size() >= kGreetingBytes) return;
  greeting_.append(reinterpret_cast<const char*>(bytes.data()),
                   std::min(bytes.size(), kGreetingBytes - greeting_.size()));
}

bool TcpProtocol::farDsr() {
  // Said when DSR is first read, so that a server that turned us away is the only note.
  if (!noModemLinesNoted_) net().note(noModemLinesText(net().options().name));
  noModemLinesNoted_ = true;
  return false;
}

}  // namespace tavo
