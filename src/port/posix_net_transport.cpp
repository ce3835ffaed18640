/*
 * Opens one TCP connection at a time under a single deadline and moves bytes over it without
 * blocking. A connect looks the name up on a detached thread, then tries the addresses found in
 * turn until one accepts; its descriptor goes into fd_, which the other calls work on. Sending and
 * receiving return at once and tell the caller to try again, and a separate wait lets it sleep
 * until the socket is ready. Connect must succeed before send or receive is called.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/posix_time.h"
#include "port/net_transport.h"

namespace tavo {

namespace {

constexpr uint64_t kSliceNs = 50'000'000;  // a connect waits in slices this long

// Rounds up, so that a rest below a millisecond does not become a poll of 0 that spins: 1,500,000
// ns gives 2 ms. The cap of 60,000 keeps the result within an int.
int pollMs(uint64_t ns) {
  return static_cast<int>(std::min<uint64_t>((ns + 999'999) / 1'000'000, 60'000));
}

std::string reasonFor(int error) {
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

// Whole seconds, cut down but never below 1: 400 ms reads "1 second", 2.9 s reads "2 seconds".
std::string secondsText(uint64_t ns) {
  const uint64_t seconds = std::max<uint64_t>(1, ns / 1'000'000'000u);
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// One name lookup, shared by the thread that does it and the caller that
// waits for it; whoever is last frees the result.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // Set by a caller that gives up; the result is then the lookup thread's to free. Like the other
  // fields it is written under the mutex, so exactly one side ends up owning the list.
  bool abandoned = false;
  int result = 0;
  int error = 0;  // errno, for EAI_SYSTEM
  addrinfo* found = nullptr;
};

}  // namespace

TcpTransport::TcpTransport(std::function<bool()> interrupted, Resolver resolver)
    : interrupted_(std::move(interrupted)), resolver_(std::move(resolver)) {
  if (!resolver_) {
    resolver_ = [](const std::string& host, const std::string& port, const addrinfo& hints,
                   addrinfo** found) {
      return getaddrinfo(host.c_str(), port.c_str(), &hints, found);
    };
  }
}

TcpTransport::~TcpTransport() {
  close();
}

NetTransport::Connect TcpTransport::connect(const std::string& host, const std::string& port,
                                            uint64_t timeoutNs, std::string& why) {
  // An earlier connection ends here even if the new attempt fails.
  close();
  // One deadline covers the lookup and all addresses together, so a slow lookup leaves less time
  // to connect.
  const uint64_t deadline = posixMonotonicNs() + timeoutNs;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;  // not AI_ADDRCONFIG: it hides ::1 where only loopback has IPv6
  auto lookup = std::make_shared<Lookup>();
  // The lookup's thread starts with every signal blocked, so that a signal
  // always reaches this thread and ends its waits at once.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // Everything is captured by value, because connect may return, and the transport may be gone,
  // while the detached thread is still in the resolver.
  auto work = [lookup, resolver = resolver_, host, port, hints] {
    addrinfo* found = nullptr;
    const int result = resolver(host, port, hints, &found);
    // errno belongs to the thread, so it is saved here, before locking can change it, and carried
    // to the caller.
    const int error = errno;
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->abandoned) {
      if (result == 0 && found) freeaddrinfo(found);
      return;
    }
    lookup->result = result;
    lookup->error = error;
    lookup->found = found;
    lookup->done = true;
    lookup->finished.notify_all();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    // This sets done before the wait below begins, so that loop is skipped.
    work();  // no thread to be had: look the name up here
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done) {
      const uint64_t now = posixMonotonicNs();
      const bool stop = interrupted_ && interrupted_();
      if (stop || now >= deadline) {
        lookup->abandoned = true;
        if (stop) return Connect::Interrupted;
        why = "cannot resolve the name: no answer within " + secondsText(timeoutNs);
        return Connect::Failed;
      }
      // A signal does not end a condition wait, so the slice bounds how long a stop goes unseen.
      lookup->finished.wait_for(lock, std::chrono::nanoseconds(std::min(deadline - now, kSliceNs)));
    }
  }
  // Read without the lock: once done is set, the thread writes nothing more.
  addrinfo* found = lookup->found;
  const int resolved = lookup->result;
  if (resolved != 0) {
    if (interrupted_ && interrupted_()) return Connect::Interrupted;
    why =
        "cannot resolve the name: " +
        std::string(resolved == EAI_SYSTEM ? std::strerror(lookup->error) : gai_strerror(resolved));
    return Connect::Failed;
  }
  int lastError = 0;
  bool timedOut = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int buffer = kSendBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) error = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the attempt goes
    // on in the kernel, so both are waited for and connect is not called again.
    while (error == EINPROGRESS || error == EINTR || error == EALREADY) {
      if (interrupted_ && interrupted_()) {
        ::close(fd);
        freeaddrinfo(found);
        return Connect::Interrupted;
      }
      const uint64_t now = posixMonotonicNs();
      if (now >= deadline) {
        timedOut = true;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, pollMs(std::min(deadline - now, kSliceNs)));
      if (ready > 0) {
        socklen_t length = sizeof error;
        // Readiness only says that the attempt has ended; SO_ERROR says how, and its 0 replaces
        // EINPROGRESS and means connected.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      } else if (ready < 0 && errno != EINTR) {
        error = errno;
      }
    }
    if (error == 0) {
      fd_ = fd;
      freeaddrinfo(found);
      return Connect::Connected;
    }
    ::close(fd);
    // The deadline is shared, so no time is left for further addresses.
    if (timedOut) break;
    // When all addresses fail, the last one's reason is reported.
    lastError = error;
  }
  freeaddrinfo(found);
  if (timedOut) {
    why = "no answer within " + secondsText(timeoutNs);
  } else {
    why = reasonFor(lastError);
  }
  return Connect::Failed;
}

NetTransport::Io TcpTransport::send(std::span<const uint8_t> bytes, size_t& count, int& error) {
  count = 0;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into EPIPE instead of a
    // SIGPIPE that could end the program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // May be less than was offered; the caller sends the rest from this offset.
      count = static_cast<size_t>(n);
      return n > 0 || bytes.empty() ? Io::Done : Io::Again;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Again;
    error = errno;
    return Io::Failed;
  }
}

NetTransport::Io TcpTransport::receive(std::span<uint8_t> bytes, size_t& count, int& error) {
  count = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) {
      count = static_cast<size_t>(n);
      return Io::Done;
    }
    // Zero bytes mean the peer has ended its side. An empty span would read 0 as well, so callers
    // must offer room.
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Again;
    error = errno;
    return Io::Failed;
  }
}

void TcpTransport::wait(bool forWrite, uint64_t timeoutNs) {
  // poll ignores a negative descriptor and would sleep out the whole timeout.
  if (fd_ < 0) return;
  pollfd p{fd_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  ::poll(&p, 1, pollMs(timeoutNs));
}

bool TcpTransport::unacknowledged(size_t& count) {
  count = 0;
  int queued = 0;
  // SIOCOUTQ counts the bytes the peer has not acknowledged, including those not yet sent.
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  count = static_cast<size_t>(queued);
  return true;
}

void TcpTransport::shutdownSend() {
  // Ends only the sending side, after what is queued; receive still works until the peer closes.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpTransport::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Makes a second close harmless, which connect and the destructor rely on.
  fd_ = -1;
}

}  // namespace tavo
