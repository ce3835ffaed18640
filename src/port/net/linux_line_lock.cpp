// The network line's lock on Linux: a Unix socket bound to an abstract name,
// "\0tavo-line/<family>-<address>:<port>". The abstract namespace belongs to
// the machine's network namespace, not to a user or a directory, so every
// user's runs meet there; the name goes with the socket when it is closed,
// also by the system when the process ends, and leaves no file behind. The
// socket listens, so that a run that finds the name bound can connect and
// learn the holder's pid from the kernel (SO_PEERCRED); the holder never
// accepts: a connection waiting on it costs it no work.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "port/net/line_lock.h"

namespace tavo {

namespace {

// Every run that asks waits in the holder's queue until the holder ends, as
// it never accepts: room for as many as the system allows, so that each
// learns the pid. One that finds the queue full is still refused, without it.
constexpr int kBacklog = SOMAXCONN;
// A holder gone between our bind and our connect frees the name: try again.
constexpr int kTries = 3;

class LinuxLineLock : public LineLock {
 public:
  LinuxLineLock() = default;
  ~LinuxLineLock() override { release(); }
  LinuxLineLock(const LinuxLineLock&) = delete;
  LinuxLineLock& operator=(const LinuxLineLock&) = delete;

  Take take(const std::string& name, int64_t& holderPid, std::string& why) override {
    release();
    holderPid = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = std::string("tavo-line/") + name;
    if (path.size() + 1 > sizeof address.sun_path) {
      why = "the line's name is too long for a lock";
      return Take::Failed;
    }
    std::memcpy(address.sun_path + 1, path.data(), path.size());  // sun_path[0] == 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    for (int tries = 0; tries < kTries; ++tries) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        why = std::string("cannot lock the line: ") + std::strerror(errno);
        return Take::Failed;
      }
      if (::bind(fd, raw, length) == 0) {
        if (::listen(fd, kBacklog) != 0) {
          why = std::string("cannot lock the line: ") + std::strerror(errno);
          ::close(fd);
          return Take::Failed;
        }
        fd_ = fd;
        return Take::Held;
      }
      const int error = errno;
      if (error != EADDRINUSE) {
        why = std::string("cannot lock the line: ") + std::strerror(error);
        ::close(fd);
        return Take::Failed;
      }
      // Held: ask the holder who it is.
      if (::connect(fd, raw, length) == 0) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
          holderPid = credentials.pid;
        }
        ::close(fd);
        return Take::InUse;
      }
      const int refused = errno;
      ::close(fd);
      // ECONNREFUSED: bound, not listening (its holder is just going or
      // coming); anything else, such as a full queue: held, by whom unknown.
      if (refused != ECONNREFUSED) return Take::InUse;
    }
    return Take::InUse;
  }

  void release() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<LineLock> systemLineLock() {
  return std::make_unique<LinuxLineLock>();
}

}  // namespace tavo
