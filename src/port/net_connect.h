// The part of a TCP connect that is the same on every platform: the name
// looked up on a thread of its own while the caller waits in short slices
// (the system's resolver restarts its own waits after a signal), so that a
// stop request ends the wait at once; a lookup given up on finishes by
// itself and drops what it found.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "port/net_transport.h"

namespace tavo {

// A connect waits in slices this long.
inline constexpr uint64_t kConnectSliceNs = 50'000'000;

// What the wait needs of its platform.
struct LookupWait {
  std::function<uint64_t()> nowNs;    // the monotonic time source
  std::function<bool()> interrupted;  // may be empty
  // Runs `start`, which starts the lookup's thread, with whatever that thread
  // must begin with (on POSIX every signal blocked, so that they all reach
  // the waiting caller); empty: runs it as it is.
  std::function<void(const std::function<void()>& start)> aroundStart;
};

// Looks `host` up for `port` until `deadlineNs` (wait.nowNs's time);
// Connected with the addresses in `found`, else Failed with `why` or
// Interrupted. `timeoutNs` is the limit as the reason names it.
NetTransport::Connect lookUpName(const TcpTransport::Resolver& resolver, const std::string& host,
                                 const std::string& port, uint64_t deadlineNs, uint64_t timeoutNs,
                                 const LookupWait& wait, std::vector<NetAddress>& found,
                                 std::string& why);

// The addresses of a resolver's list (getaddrinfo's, whichever system's
// header declares it), appended to `found`.
template <class AddressInfo>
void appendAddresses(const AddressInfo* list, std::vector<NetAddress>& found) {
  for (const AddressInfo* a = list; a; a = a->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(a->ai_addr);
    found.push_back({a->ai_family, a->ai_socktype, a->ai_protocol,
                     std::vector<uint8_t>(bytes, bytes + a->ai_addrlen)});
  }
}

// "1 second", "5 seconds": a time limit as a reason names it, never less than 1.
std::string secondsText(uint64_t ns);

}  // namespace tavo
