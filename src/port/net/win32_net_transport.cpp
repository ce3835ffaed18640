// The TCP transport through Winsock: the shared lookup and connect loop
// (net_connect.h) over Winsock's steps (a non-blocking connect, TCP_NODELAY
// and a small send buffer), with Winsock's errors said in the network
// line's terms (NetError).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/win32_text.h"
#include "os/win32_time.h"
#include "port/net/net_connect.h"
#include "port/net/net_transport.h"

namespace tavo {

namespace {

// Winsock is started once, for the life of the process.
bool winsockStarted() {
  // The lambda runs on the first call only. Its result is kept, so a failed WSAStartup is not
  // tried again and every later connect fails the same way.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// A socket error as the network line tells them apart.
NetFailure failureFor(int error) {
  switch (error) {
    // These mean that an existing connection was broken off. NetDevice::pump passes Reset on as a
    // close, so before any data went out it reads as the server turning the client away.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
      return {NetError::Reset, systemErrorText(static_cast<uint32_t>(error))};
    default:
      return {NetError::Other, systemErrorText(static_cast<uint32_t>(error))};
  }
}

std::string win32ConnectReason(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return "no route to the host";
    case WSAETIMEDOUT:
      return "no answer";
    default:
      return systemErrorText(static_cast<uint32_t>(error));
  }
}

// Whether a connect's error means it is done, under way or failed.
ConnectSockets::Step stepFor(int error) {
  if (error == 0) return ConnectSockets::Step::Connected;
  // A non-blocking connect normally reports WSAEWOULDBLOCK at first, which is no failure: await()
  // then finds out how it ended.
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY) {
    return ConnectSockets::Step::Pending;
  }
  return ConnectSockets::Step::Failed;
}

}  // namespace

// Appends to `found` and leaves it untouched on failure. With numericHost set, only a literal
// address is accepted and no name lookup is made.
bool resolveStream(const std::string& host, const std::string& port, bool numericHost,
                   std::vector<NetAddress>& found, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes the port a number: "2217" passes, a service name such as "telnet" fails.
  hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  // getaddrinfo returns its error code itself, so WSAGetLastError is not needed here.
  if (result != 0) {
    why = systemErrorText(static_cast<uint32_t>(result));
    return false;
  }
  // The addresses are copied out as bytes, so the list can be freed right after.
  appendAddresses(list, found);
  ::freeaddrinfo(list);
  return true;
}

// A socket for the connection, and one for the socket being connected.
struct TcpTransport::Socket final : ConnectSockets {
  SOCKET s = INVALID_SOCKET;
  SOCKET started = INVALID_SOCKET;

  Socket() : ConnectSockets(AF_INET, AF_INET6) {}

  Step start(const NetAddress& a, int& error) override {
    started = ::socket(a.family, a.socketType, a.protocol);
    if (started == INVALID_SOCKET) {
      error = ::WSAGetLastError();
      return Step::Failed;
    }
    // Must come before connect, which would otherwise block here beyond the caller's time limit
    // and stop request.
    u_long nonBlocking = 1;
    ::ioctlsocket(started, FIONBIO, &nonBlocking);
    // Without TCP_NODELAY, small writes could be held back until earlier ones are acknowledged,
    // which would upset the pacing.
    const BOOL one = TRUE;
    ::setsockopt(started, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    // With a small buffer little piles up in the system, so a server that stops taking bytes soon
    // shows as Again from send().
    const int buffer = kSendBuffer;
    ::setsockopt(started, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer),
                 sizeof buffer);
    // A connect that succeeds at once sets no error, so the zero must be there for stepFor to
    // answer Connected.
    error = 0;
    if (::connect(started, reinterpret_cast<const sockaddr*>(a.address.data()),
                  static_cast<int>(a.address.size())) != 0) {
      error = ::WSAGetLastError();
    }
    return stepFor(error);
  }

  Step await(uint64_t timeoutNs, int& error) override {
    WSAPOLLFD p{started, POLLWRNORM, 0};
    const int ready = ::WSAPoll(&p, 1, pollTimeoutMs(timeoutNs));
    if (ready > 0) {
      // Being ready does not yet mean connected. SO_ERROR holds the outcome: 0 gives Connected,
      // WSAECONNREFUSED gives Failed.
      int length = sizeof error;
      if (::getsockopt(started, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
          0) {
        error = ::WSAGetLastError();
      }
      return stepFor(error);
    }
    if (ready < 0) {
      error = ::WSAGetLastError();
      return stepFor(error);
    }
    // The poll timed out: `error` is left as it was and the attempt stays open for another
    // await().
    return Step::Pending;
  }

  // Hands the socket from the attempt to the connection. Clearing `started` keeps a later drop()
  // from closing the live connection.
  void keep() override {
    s = started;
    started = INVALID_SOCKET;
  }

  void drop() override {
    if (started != INVALID_SOCKET) ::closesocket(started);
    started = INVALID_SOCKET;
  }

  // The numeric flags prevent a reverse name lookup, which could block.
  bool numbers(const NetAddress& a, std::span<char> host, std::span<char> service) override {
    return ::getnameinfo(reinterpret_cast<const sockaddr*>(a.address.data()),
                         static_cast<socklen_t>(a.address.size()), host.data(),
                         static_cast<DWORD>(host.size()), service.data(),
                         static_cast<DWORD>(service.size()), NI_NUMERICHOST | NI_NUMERICSERV) == 0;
  }

  std::string reasonFor(int error) override { return win32ConnectReason(error); }
};

std::unique_ptr<TcpTransport::Socket, TcpTransport::SocketDeleter> TcpTransport::makeSocket() {
  return std::unique_ptr<Socket, SocketDeleter>(new Socket);
}

// Socket is defined in this source file only, so its deletion has to be compiled here, where the
// type is complete.
void TcpTransport::SocketDeleter::operator()(Socket* socket) const {
  delete socket;
}

NetTransport::Connect TcpTransport::connect(const std::string& host, const std::string& port,
                                            uint64_t timeoutNs, std::string& why) {
  // An earlier connection and its peer text go first, even if this attempt then fails.
  close();
  if (!winsockStarted()) {
    why = "the network is not available";
    return Connect::Failed;
  }
  return connectTcp(*socket_, resolver_, host, port, timeoutNs,
                    {win32MonotonicNs, interrupted_, {}}, peer_, why);
}

NetTransport::Io TcpTransport::send(std::span<const uint8_t> bytes, size_t& count,
                                    NetFailure& failure) {
  count = 0;
  const int n = ::send(socket_->s, reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0);
  if (n >= 0) {
    count = static_cast<size_t>(n);
    // Nothing taken from a non-empty span is Again, so the caller waits. A partial send is Done,
    // with `count` telling how much to remove.
    return n > 0 || bytes.empty() ? Io::Done : Io::Again;
  }
  const int wsa = ::WSAGetLastError();
  if (wsa == WSAEWOULDBLOCK) return Io::Again;
  failure = failureFor(wsa);
  return Io::Failed;
}

NetTransport::Io TcpTransport::receive(std::span<uint8_t> bytes, size_t& count,
                                       NetFailure& failure) {
  count = 0;
  const int n =
      ::recv(socket_->s, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
  if (n > 0) {
    count = static_cast<size_t>(n);
    return Io::Done;
  }
  // Zero means the server ended its side in order. An empty `bytes` could give zero too, so
  // callers must pass room for at least one byte.
  if (n == 0) return Io::Closed;
  const int wsa = ::WSAGetLastError();
  if (wsa == WSAEWOULDBLOCK) return Io::Again;
  failure = failureFor(wsa);
  return Io::Failed;
}

// For a write the answer is true even after a timeout; for a read, false means that the time ran
// out. A failed poll counts as ready, so that the next receive() can report the error.
bool TcpTransport::wait(bool forWrite, uint64_t timeoutNs) {
  if (socket_->s == INVALID_SOCKET) return true;
  WSAPOLLFD p{socket_->s, static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  // An end of the stream or an error is something to read too.
  return ::WSAPoll(&p, 1, pollTimeoutMs(timeoutNs)) != 0 || forWrite;
}

bool TcpTransport::sleep(uint64_t timeoutNs) {
  if (socket_->s == INVALID_SOCKET) return true;
  // Unlike wait(), arriving data does not cut this short. The poll afterwards has no timeout and
  // only tells whether something is there to read.
  win32SleepUntilNs(win32MonotonicNs() + timeoutNs, interrupted_);
  WSAPOLLFD p{socket_->s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) != 0;
}

// Winsock tells no count of what is queued or unacknowledged (there is no
// SIOCOUTQ): the network line goes by its line clock alone.
bool TcpTransport::unacknowledged(size_t& count) {
  // False means that the count is unknown, which NetDevice::awaitDelivery takes as delivered.
  count = 0;
  return false;
}

// Ends only the sending side: receive() still works, and NetDevice::finish reads on until the
// server closes.
void TcpTransport::shutdownSend() {
  if (socket_->s != INVALID_SOCKET) ::shutdown(socket_->s, SD_SEND);
}

void TcpTransport::close() {
  if (socket_->s == INVALID_SOCKET) return;
  ::closesocket(socket_->s);
  // Marks the socket as gone, so that a repeated close() does nothing and wait() and sleep()
  // return at once.
  socket_->s = INVALID_SOCKET;
  peer_.clear();
}

}  // namespace tavo
