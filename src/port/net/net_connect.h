// The part of a TCP connect that is the same on every platform: the name
// looked up on a thread of its own while the caller waits in short slices
// (the system's resolver restarts its own waits after a signal), so that a
// stop request ends the wait at once; a lookup given up on finishes by
// itself and drops what it found. Then each address in turn, one socket at
// a time, with a non-blocking connect waited for in the same slices, all
// within one time limit; the first that connects is kept. The platform's
// sockets (ConnectSockets) make, wait for and close a socket of their own
// type and say its errors; this loop only decides. The peer's name, the
// waits as poll takes them and the transport's making (the system's resolver
// unless another is given) are written here once too; each platform's
// transport file keeps its socket calls and the system's getaddrinfo and
// getnameinfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "port/net/net_transport.h"

namespace tavo {

// A connect waits in slices this long.
inline constexpr uint64_t kConnectSliceNs = 50'000'000;

// A wait as the system's poll takes it: whole milliseconds, rounded up, at
// most a minute.
int pollTimeoutMs(uint64_t ns);

// The system's name lookup (getaddrinfo), in the platform's transport file:
// the stream addresses of `host` for the numeric `port`, appended to `found`;
// with `numericHost`, only a host written as numbers is read, and no name
// service is asked. False, with the resolver's words in `why`, when none.
bool resolveStream(const std::string& host, const std::string& port, bool numericHost,
                   std::vector<NetAddress>& found, std::string& why);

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

// What the connect loop needs of one platform's sockets. The platform keeps
// its own socket type: the loop sees a socket only as "the one started".
class ConnectSockets {
 public:
  enum class Step : uint8_t {
    Connected,
    Pending,  // under way: wait for it
    Failed,   // `error` says why, in the system's numbers
  };
  // Room for an address and a port in numbers, as the system's NI_MAXHOST and
  // NI_MAXSERV give it.
  static constexpr size_t kNumericHostSize = 1025;
  static constexpr size_t kNumericServiceSize = 32;

  // The system's numbers of the IPv4 and IPv6 families (AF_INET, AF_INET6),
  // by which the peer's name says which it is.
  ConnectSockets(int inetFamily, int inet6Family)
      : inetFamily_(inetFamily), inet6Family_(inet6Family) {}
  virtual ~ConnectSockets() = default;
  // The stream addresses of `host` for the numeric `port` when the host is
  // written as numbers (no name service asked); false when it is a name. The
  // system's, resolveStream(), unless a test says.
  virtual bool readNumbers(const std::string& host, const std::string& port,
                           std::vector<NetAddress>& found);
  // Makes a non-blocking socket for `address` (TCP_NODELAY, a small send
  // buffer) and starts its connect. A socket made stays started until
  // keep() or drop(), also when the step failed.
  virtual Step start(const NetAddress& address, int& error) = 0;
  // Waits up to timeoutNs for the started connect; returns early on a signal.
  virtual Step await(uint64_t timeoutNs, int& error) = 0;
  // The started socket becomes the connection.
  virtual void keep() = 0;
  // Closes the started socket, if there is one.
  virtual void drop() = 0;
  // The address and port in numbers, as the system writes them (its
  // getnameinfo), each ended by a NUL in the room given; false when it cannot.
  virtual bool numbers(const NetAddress& address, std::span<char> host,
                       std::span<char> service) = 0;
  // A short reason for a failed connect, such as "connection refused".
  virtual std::string reasonFor(int error) = 0;

  // The peer as NetTransport::peer() names it ("inet6-::1:4001"); empty when
  // the address cannot be written in numbers.
  std::string peerName(const NetAddress& address);

 private:
  int inetFamily_;
  int inet6Family_;
};

// Connects to `host` at `port` within timeoutNs (wait.nowNs's time): the
// host read as numbers, else looked up by `resolver`, then each of its
// addresses in turn. Connected with `peer` set as NetTransport::peer() says,
// else Failed with `why`, or Interrupted once wait.interrupted says so.
NetTransport::Connect connectTcp(ConnectSockets& sockets, const TcpTransport::Resolver& resolver,
                                 const std::string& host, const std::string& port,
                                 uint64_t timeoutNs, const LookupWait& wait, std::string& peer,
                                 std::string& why);

// "1 second", "5 seconds": a time limit as a reason names it, never less than 1.
std::string secondsText(uint64_t ns);

}  // namespace tavo
