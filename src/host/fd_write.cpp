/*
 * Loops over write() until all bytes are out, moving the pointer past whatever each call accepted.
 */
#include "host/fd_write.h"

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
      // Sleeps until the descriptor has room instead of spinning; the result is ignored because
      // the next write() reports any error.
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

}  // namespace tavo
