#include "os/posix_write_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo {

namespace {

constexpr size_t kMaxLinkDepth = 40;        // as the kernel's own limit on symlink chains
constexpr long kReaderLookNs = 15'000'000;  // how often a FIFO is asked for its reader

// "dir/" for "dir/name", "" for a name in the current directory.
std::string directoryPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The kernel's rule: a link in a sticky world-writable directory is
// followed only when it is the user's own or the directory owner's.
bool linkAccepted(const std::string& path, const struct stat& link, std::string& refusal) {
  const std::string prefix = directoryPrefix(path);
  struct stat dir {};
  if (::stat(prefix.empty() ? "." : prefix.c_str(), &dir) != 0) {
    refusal = "the symbolic link " + path +
              " is in a directory that cannot be looked at, so "
              "it is not followed";
    return false;
  }
  constexpr mode_t kOpenToAll = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & kOpenToAll) != kOpenToAll) return true;
  if (link.st_uid == ::geteuid() || link.st_uid == dir.st_uid) return true;
  refusal = "the symbolic link " + path + " was made by user " + std::to_string(link.st_uid) +
            " in a directory where anyone may create files, so it is not followed";
  return false;
}

}  // namespace

bool followAcceptedLinks(const std::string& path, std::string& target, std::string& refusal) {
  target = path;
  for (size_t depth = 0; depth < kMaxLinkDepth; ++depth) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (!linkAccepted(target, st, refusal)) return false;
    std::string next(static_cast<size_t>(st.st_size) + 256, '\0');
    const ssize_t n = ::readlink(target.c_str(), next.data(), next.size());
    // Gone or changed meanwhile: the open that follows finds what stands there.
    if (n <= 0 || static_cast<size_t>(n) >= next.size()) return true;
    next.resize(static_cast<size_t>(n));
    target = next.front() == '/' ? next : directoryPrefix(target) + next;
  }
  return true;
}

int openWithoutFollowing(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openForReplacing(const std::string& path, const std::function<bool()>& stopped,
                     std::string& why) {
  std::string target;
  if (!followAcceptedLinks(path, target, why)) return -1;
  for (;;) {
    const int fd = openWithoutFollowing(
        target, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) return fd;
    const int error = errno;
    // ENXIO: a FIFO that nobody reads yet.
    if (error != ENXIO || (stopped && stopped())) {
      why = error == ELOOP ? "a symbolic link stands there now, so it is not followed"
                           : std::strerror(error);
      return -1;
    }
    const timespec look{0, kReaderLookNs};
    ::nanosleep(&look, nullptr);
  }
}

void closeDescriptor(int fd) {
  ::close(fd);
}

}  // namespace tavo
