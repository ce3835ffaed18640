#include "os/posix_fd_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tavo {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, text.data(), text.size());
}

namespace {

constexpr int kLookMs = 15;  // how often a descriptor that takes nothing is asked again

}  // namespace

bool writeUnlessStopped(int fd, std::string_view text, const std::function<bool()>& stopped) {
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    // Only where the descriptor has room is it written to: a write that
    // blocks might outlast the signal that should end it.
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kLookMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (stopped && stopped()) return false;
      continue;
    }
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return false;
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    } else if (stopped && stopped()) {
      return false;
    }
  }
  return true;
}

}  // namespace tavo
