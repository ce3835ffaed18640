/*
 * Carries one TCP connection on Linux sockets. connect() hands the socket to connectTcp(), which
 * tries addresses through start(), await(), keep() and drop(); sending, receiving and waiting then
 * work on the descriptor kept. Sends and receives do not block, and waiting is left to poll with a
 * time limit. The methods share `fd`, which is -1 while there is no connection; close() brings
 * that state back, so connecting again is allowed.
 */
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/posix_time.h"
#include "port/net/net_connect.h"
#include "port/net/net_transport.h"

namespace tavo {

namespace {

// A socket error as the network line tells them apart.
NetFailure failureFor(int error) {
  const bool reset = error == ECONNRESET || error == EPIPE;
  return {reset ? NetError::Reset : NetError::Other, std::strerror(error)};
}

std::string posixConnectReason(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "no route to the host";
    case ETIMEDOUT:
      return "no answer";
    default:
      return std::strerror(error);
  }
}

// Whether a connect's error means it is done, under way or failed.
ConnectSockets::Step stepFor(int error) {
  if (error == 0) return ConnectSockets::Step::Connected;
  // A connect cut short by a signal goes on in the background, so EINTR counts as under way: taken
  // as a failure, it would give up an address that may still answer.
  if (error == EINPROGRESS || error == EINTR || error == EALREADY) {
    return ConnectSockets::Step::Pending;
  }
  return ConnectSockets::Step::Failed;
}

}  // namespace

bool resolveStream(const std::string& host, const std::string& port, bool numericHost,
                   std::vector<NetAddress>& found, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Not AI_ADDRCONFIG: it hides ::1 where only loopback has IPv6.
  hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (result != 0) {
    // EAI_SYSTEM only says that the real error is in errno, so errno is read before another call
    // can change it.
    why = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
    return false;
  }
  appendAddresses(list, found);
  freeaddrinfo(list);
  return true;
}

// A descriptor for the connection, and one for the socket being connected.
struct TcpTransport::Socket final : ConnectSockets {
  // Kept apart so that drop() can close a failed attempt without touching a connection; -1 means
  // none.
  int fd = -1;
  int started = -1;

  Socket() : ConnectSockets(AF_INET, AF_INET6) {}

  Step start(const NetAddress& a, int& error) override {
    started = ::socket(a.family, a.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
    if (started < 0) {
      error = errno;
      return Step::Failed;
    }
    const int one = 1;
    setsockopt(started, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int buffer = kSendBuffer;
    setsockopt(started, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    error = 0;
    if (::connect(started, reinterpret_cast<const sockaddr*>(a.address.data()),
                  static_cast<socklen_t>(a.address.size())) != 0) {
      error = errno;
    }
    return stepFor(error);
  }

  Step await(uint64_t timeoutNs, int& error) override {
    // A socket becomes writable when its connect ends, well or badly, so readiness alone proves
    // nothing. SO_ERROR tells which: 0 for connected, ECONNREFUSED for one turned away.
    pollfd p{started, POLLOUT, 0};
    const int ready = ::poll(&p, 1, pollTimeoutMs(timeoutNs));
    if (ready > 0) {
      socklen_t length = sizeof error;
      if (getsockopt(started, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      return stepFor(error);
    }
    // A timeout or a signal leaves the connect under way; connectTcp() looks at the stop request
    // and the deadline before it waits again.
    if (ready < 0 && errno != EINTR) {
      error = errno;
      return stepFor(error);
    }
    return Step::Pending;
  }

  // Clearing `started` hands the descriptor over, so a later drop() cannot close the live
  // connection. `fd` is overwritten, which is why connect() closes first.
  void keep() override {
    fd = started;
    started = -1;
  }

  void drop() override {
    if (started >= 0) ::close(started);
    started = -1;
  }

  bool numbers(const NetAddress& a, std::span<char> host, std::span<char> service) override {
    return ::getnameinfo(reinterpret_cast<const sockaddr*>(a.address.data()),
                         static_cast<socklen_t>(a.address.size()), host.data(),
                         static_cast<socklen_t>(host.size()), service.data(),
                         static_cast<socklen_t>(service.size()),
                         NI_NUMERICHOST | NI_NUMERICSERV) == 0;
  }

  std::string reasonFor(int error) override { return posixConnectReason(error); }
};

std::unique_ptr<TcpTransport::Socket, TcpTransport::SocketDeleter> TcpTransport::makeSocket() {
  return std::unique_ptr<Socket, SocketDeleter>(new Socket);
}

void TcpTransport::SocketDeleter::operator()(Socket* socket) const {
  delete socket;
}

NetTransport::Connect TcpTransport::connect(const std::string& host, const std::string& port,
                                            uint64_t timeoutNs, std::string& why) {
  close();
  // The lookup's thread starts with every signal blocked, so that a signal
  // always reaches this thread and ends its waits at once.
  const LookupWait wait{posixMonotonicNs, interrupted_, [](const std::function<void()>& start) {
                          sigset_t all;
                          sigset_t previous;
                          sigfillset(&all);
                          pthread_sigmask(SIG_SETMASK, &all, &previous);
                          start();
                          pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                        }};
  return connectTcp(*socket_, resolver_, host, port, timeoutNs, wait, peer_, why);
}

NetTransport::Io TcpTransport::send(std::span<const uint8_t> bytes, size_t& count,
                                    NetFailure& failure) {
  count = 0;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE. The
    // kernel may take only part: of 100 bytes `count` can be 60, and the caller sends the rest
    // later.
    const ssize_t n = ::send(socket_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      count = static_cast<size_t>(n);
      return n > 0 || bytes.empty() ? Io::Done : Io::Again;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Again;
    failure = failureFor(errno);
    return Io::Failed;
  }
}

NetTransport::Io TcpTransport::receive(std::span<uint8_t> bytes, size_t& count,
                                       NetFailure& failure) {
  count = 0;
  for (;;) {
    const ssize_t n = ::recv(socket_->fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) {
      count = static_cast<size_t>(n);
      return Io::Done;
    }
    // On a stream 0 means the peer has finished sending. A read into no room gives 0 as well, so
    // `bytes` must not be empty.
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Again;
    failure = failureFor(errno);
    return Io::Failed;
  }
}

// Tells NetLine whether to read next: false only when a wait for input ran out of time. A signal
// or a missing connection gives true, so the caller looks at its state again.
bool TcpTransport::wait(bool forWrite, uint64_t timeoutNs) {
  if (socket_->fd < 0) return true;
  pollfd p{socket_->fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  // An end of the stream or an error is something to read too.
  return ::poll(&p, 1, pollTimeoutMs(timeoutNs)) != 0 || forWrite;
}

bool TcpTransport::sleep(uint64_t timeoutNs) {
  if (socket_->fd < 0) return true;
  // No event asked for: only an error or a hang-up ends the wait early.
  pollfd p{socket_->fd, 0, 0};
  if (::poll(&p, 1, pollTimeoutMs(timeoutNs)) != 0) return true;
  // Input did not end the wait above, so a second poll, which does not wait, finds out whether
  // some came meanwhile.
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
}

bool TcpTransport::unacknowledged(size_t& count) {
  count = 0;
  int queued = 0;
  // SIOCOUTQ counts the bytes handed to the socket that the peer has not acknowledged. False means
  // the count is not known, and NetLine then takes the data as delivered.
  if (socket_->fd < 0 || ::ioctl(socket_->fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  count = static_cast<size_t>(queued);
  return true;
}

void TcpTransport::shutdownSend() {
  if (socket_->fd >= 0) ::shutdown(socket_->fd, SHUT_WR);
}

void TcpTransport::close() {
  if (socket_->fd < 0) return;
  ::close(socket_->fd);
  // With -1 a second close() does nothing, so it cannot hit a descriptor number the system has
  // since given out again.
  socket_->fd = -1;
  peer_.clear();
}

}  // namespace tavo
