// The TCP transport through Winsock: the same steps as on POSIX (a name
// lookup on its own thread beside a wait in short slices, a non-blocking
// connect to each address in turn within one time limit, TCP_NODELAY and a
// small send buffer), with Winsock's errors said in the network line's terms
// (NetError).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/win32_text.h"
#include "host/win32_time.h"
#include "port/net_connect.h"
#include "port/net_transport.h"

namespace tavo {

namespace {

// Winsock is started once, for the life of the process.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET asSocket(int fd) {
  return static_cast<SOCKET>(fd);
}

int pollMs(uint64_t ns) {
  return static_cast<int>(std::min<uint64_t>((ns + 999'999) / 1'000'000, 60'000));
}

// A socket error as the network line tells them apart.
NetFailure failureFor(int error) {
  switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
      return {NetError::Reset, systemErrorText(static_cast<uint32_t>(error))};
    default:
      return {NetError::Other, systemErrorText(static_cast<uint32_t>(error))};
  }
}

std::string reasonFor(int error) {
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

// The stream addresses of `host` for the numeric `port`, with the resolver's flags.
bool resolve(const std::string& host, const std::string& port, int flags,
             std::vector<NetAddress>& found, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* list = nullptr;
  const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (result != 0) {
    why = systemErrorText(static_cast<uint32_t>(result));
    return false;
  }
  appendAddresses(list, found);
  ::freeaddrinfo(list);
  return true;
}

// The connected socket's peer in numbers, as the line's lock is named.
std::string peerOf(const NetAddress& a) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(a.address.data()),
                    static_cast<socklen_t>(a.address.size()), host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  const std::string family = a.family == AF_INET6  ? "inet6"
                             : a.family == AF_INET ? "inet"
                                                   : "af" + std::to_string(a.family);
  return family + "-" + host + ":" + service;
}

}  // namespace

TcpTransport::Resolver TcpTransport::systemResolver() {
  return [](const std::string& host, const std::string& port, std::vector<NetAddress>& found,
            std::string& why) { return resolve(host, port, 0, found, why); };
}

TcpTransport::TcpTransport(std::function<bool()> interrupted, Resolver resolver)
    : interrupted_(std::move(interrupted)), resolver_(std::move(resolver)) {
  if (!resolver_) resolver_ = systemResolver();
}

TcpTransport::~TcpTransport() {
  close();
}

NetTransport::Connect TcpTransport::connect(const std::string& host, const std::string& port,
                                            uint64_t timeoutNs, std::string& why) {
  close();
  if (!winsockStarted()) {
    why = "the network is not available";
    return Connect::Failed;
  }
  const uint64_t deadline = win32MonotonicNs() + timeoutNs;
  std::vector<NetAddress> found;
  // An address written as numbers is read where it stands: no name service
  // is asked, so nothing can keep the caller waiting, and no thread is needed.
  std::string notNumeric;
  if (!resolve(host, port, AI_NUMERICHOST, found, notNumeric)) {
    const Connect looked = lookUpName(resolver_, host, port, deadline, timeoutNs,
                                      {win32MonotonicNs, interrupted_, {}}, found, why);
    if (looked != Connect::Connected) return looked;
  }
  int lastError = 0;
  bool timedOut = false;
  for (const NetAddress& a : found) {
    const SOCKET s = ::socket(a.family, a.socketType, a.protocol);
    if (s == INVALID_SOCKET) {
      lastError = ::WSAGetLastError();
      continue;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    const int buffer = kSendBuffer;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(a.address.data()),
                  static_cast<int>(a.address.size())) != 0) {
      error = ::WSAGetLastError();
    }
    while (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY) {
      if (interrupted_ && interrupted_()) {
        ::closesocket(s);
        return Connect::Interrupted;
      }
      const uint64_t now = win32MonotonicNs();
      if (now >= deadline) {
        timedOut = true;
        break;
      }
      WSAPOLLFD p{s, POLLWRNORM, 0};
      const int ready = ::WSAPoll(&p, 1, pollMs(std::min(deadline - now, kConnectSliceNs)));
      if (ready > 0) {
        int length = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
          error = ::WSAGetLastError();
        }
      } else if (ready < 0) {
        error = ::WSAGetLastError();
      }
    }
    if (error == 0) {
      // Kernel handles fit in 32 bits on 64-bit Windows, so the socket keeps
      // in the descriptor's int.
      fd_ = static_cast<int>(s);
      peer_ = peerOf(a);
      return Connect::Connected;
    }
    ::closesocket(s);
    if (timedOut) break;
    lastError = error;
  }
  why = timedOut ? "no answer within " + secondsText(timeoutNs) : reasonFor(lastError);
  return Connect::Failed;
}

NetTransport::Io TcpTransport::send(std::span<const uint8_t> bytes, size_t& count,
                                    NetFailure& failure) {
  count = 0;
  const int n = ::send(asSocket(fd_), reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0);
  if (n >= 0) {
    count = static_cast<size_t>(n);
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
  const int n = ::recv(asSocket(fd_), reinterpret_cast<char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0);
  if (n > 0) {
    count = static_cast<size_t>(n);
    return Io::Done;
  }
  if (n == 0) return Io::Closed;
  const int wsa = ::WSAGetLastError();
  if (wsa == WSAEWOULDBLOCK) return Io::Again;
  failure = failureFor(wsa);
  return Io::Failed;
}

bool TcpTransport::wait(bool forWrite, uint64_t timeoutNs) {
  if (fd_ < 0) return true;
  WSAPOLLFD p{asSocket(fd_), static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  // An end of the stream or an error is something to read too.
  return ::WSAPoll(&p, 1, pollMs(timeoutNs)) != 0 || forWrite;
}

bool TcpTransport::sleep(uint64_t timeoutNs) {
  if (fd_ < 0) return true;
  win32SleepUntilNs(win32MonotonicNs() + timeoutNs, interrupted_);
  WSAPOLLFD p{asSocket(fd_), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) != 0;
}

// Winsock tells no count of what is queued or unacknowledged (there is no
// SIOCOUTQ): the network line goes by its line clock alone.
bool TcpTransport::unacknowledged(size_t& count) {
  count = 0;
  return false;
}

void TcpTransport::shutdownSend() {
  if (fd_ >= 0) ::shutdown(asSocket(fd_), SD_SEND);
}

void TcpTransport::close() {
  if (fd_ < 0) return;
  ::closesocket(asSocket(fd_));
  fd_ = -1;
  peer_.clear();
}

}  // namespace tavo
