// The host's file system on POSIX hosts, for the DOS-files machine
// (dos_files.cpp): names found without regard to case where the exact one is
// missing, symbolic links followed only where the kernel's protected-symlink
// rule would follow them, temporaries made with mkostemp and renamed over
// their target, the old file's owner and mode given to the new one. While a
// temporary exists the signals that would end the process are held, so that
// none outlives a run; over the file size limit a write fails (SIGXFSZ
// ignored) and the old file stands.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/file_system.h"
#include "host/name_match.h"
#include "host/rewrite_rules.h"
#include "os/posix_write_open.h"

namespace tavo {

namespace {

// "dir/" for "dir/name", "" for a name in the current directory.
std::string directoryPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The entries of a directory ("" is the current one); with `directories`
// only those that lead to a directory, links to one included.
std::vector<std::string> listDirectory(const std::string& prefix, bool directories) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (directories) {
      struct stat st {};
      const std::string path = prefix + std::string(name);
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// DOS separates directories with "\" (a "/" would start an option on the
// command line), so that is what a typed or saved path holds.
std::string fromDosPath(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// One component of a path as DOS would find it in `prefix` (a directory
// path ending in "/", or "" for the current one): the exact spelling where it
// answers (for a directory on the way, where it is a directory), else the
// entry that differs from it only in case, else the component as given.
std::string matchComponent(const std::string& prefix, const std::string& part, bool last) {
  if (part.empty() || part == "." || part == "..") return part;
  const std::string exact = prefix + part;
  struct stat st {};
  if (last ? ::lstat(exact.c_str(), &st) == 0
           : ::stat(exact.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return part;
  }
  const auto match = matchDosName(part, listDirectory(prefix, !last));
  return match ? *match : part;
}

// The name as given where anything answers to it; else every component
// matched in its directory as DOS would match it, so a tree copied from a
// DOS disk is found whatever the case of its directories.
std::string resolveCase(const std::string& name) {
  struct stat st {};
  if (name.empty() || ::lstat(name.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    return name;
  }
  std::string resolved;
  size_t start = 0;
  if (name.front() == '/') {
    resolved = "/";
    start = 1;
  }
  for (;;) {
    const size_t slash = name.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string part = name.substr(start, last ? std::string::npos : slash - start);
    resolved += matchComponent(resolved, part, last);
    if (last) return resolved;
    resolved += '/';
    start = slash + 1;
  }
}

// The DOS read-only attribute: not one write permission bit.
bool readOnly(const struct stat& st) {
  return (st.st_mode & 0222) == 0;
}

// Writes at `offset` until all is written or an error comes; `written`
// counts what reached the file.
bool writeAt(int fd, const char* data, size_t size, off_t offset, size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t n =
        ::pwrite(fd, data + written, size - written, offset + static_cast<off_t>(written));
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool readAt(int fd, char* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void syncDirectoryOf(const std::string& path) {
  const std::string prefix = directoryPrefix(path);
  const int fd = ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename reaches the disk; a failure here loses nothing
  ::close(fd);
}

// The target itself, to be written over where it stands; read access as
// well where there is any, to keep the old bytes. Never through a link.
int openInPlace(const std::string& target, int create) {
  int fd = -1;
  for (const int access : {O_RDWR, O_WRONLY}) {
    fd = openWithoutFollowing(target, access | create | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || errno != EACCES) break;
  }
  return fd;
}

// A refused open of an existing file, by what the system said.
FileResult openRefusal(int error, const std::string& path) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FileResult::NotFound;
    case EROFS:
      return FileResult::ReadOnlyDisk;
    case EACCES:
    case EPERM:
      // Writable but not readable (mode 0200) is not the read-only attribute.
      return ::access(path.c_str(), W_OK) == 0 ? FileResult::Unreadable : FileResult::ReadOnly;
    default:
      return FileResult::Refused;
  }
}

class PosixFileSystem : public FileSystem {
 public:
  PosixFileSystem() {
    // Over the file size limit the kernel would end the process in the
    // middle of a rewrite; ignored, the write fails and the old file stands.
    ::signal(SIGXFSZ, SIG_IGN);
    umask_ = ::umask(0);
    ::umask(umask_);
  }

  int64_t wallClockNs() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }

  FileResult openExisting(std::string_view name, FileHandle& handle) override {
    std::string path;
    std::string refusal;
    if (!followAcceptedLinks(resolveCase(fromDosPath(std::string(name))), path, refusal)) {
      return FileResult::PlantedLink;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return (errno == ENOENT || errno == ENOTDIR) ? FileResult::NotFound : FileResult::Refused;
    }
    // Only ordinary files: a directory is refused as DOS refuses it, and a
    // device is never opened at all.
    if (!S_ISREG(st.st_mode)) return FileResult::Refused;
    if (readOnly(st)) return FileResult::ReadOnly;

    const int fd = openWithoutFollowing(path, O_RDWR | O_CLOEXEC | O_NOCTTY, 0);
    if (fd < 0) return openRefusal(errno, path);
    // It may have changed between the look and the open.
    const bool looked = ::fstat(fd, &st) == 0;
    if (!looked || !S_ISREG(st.st_mode) || readOnly(st)) {
      ::close(fd);
      return looked && readOnly(st) ? FileResult::ReadOnly : FileResult::Refused;
    }
    handle = fd;
    return FileResult::Ok;
  }

  FileResult openToRead(std::string_view name, FileHandle& handle) override {
    const std::string path = resolveCase(fromDosPath(std::string(name)));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return FileResult::NotFound;
      return errno == EACCES ? FileResult::PathRefused : FileResult::Refused;
    }
    if (S_ISDIR(st.st_mode)) return FileResult::Directory;
    if (!S_ISREG(st.st_mode)) return FileResult::NotOrdinary;  // a device is never opened
    int fd;
    do {
      // Not blocking, should a FIFO take the file's place after the look.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) return FileResult::NotFound;
      // The look above found the way open: only the file's own mode refuses.
      return errno == EACCES ? FileResult::Unreadable : FileResult::Refused;
    }
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return FileResult::Refused;
    }
    // Something else put in the file's place since the look.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return S_ISDIR(st.st_mode) ? FileResult::Directory : FileResult::NotOrdinary;
    }
    handle = fd;
    return FileResult::Ok;
  }

  bool exists(std::string_view name) override {
    const std::string path = resolveCase(fromDosPath(std::string(name)));
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  std::string foundPath(std::string_view name) override {
    return resolveCase(fromDosPath(std::string(name)));
  }

  FileResult findTarget(std::string_view name, NewFileTarget& target) override {
    const std::string chosen = resolveCase(fromDosPath(std::string(name)));
    if (chosen.empty()) return FileResult::Refused;
    std::string refusal;
    if (!followAcceptedLinks(chosen, target.path, refusal)) return FileResult::PlantedLink;

    struct stat st {};
    if (::lstat(target.path.c_str(), &st) == 0) {
      // A link still there is one too many in a chain, or one put there since.
      if (!S_ISREG(st.st_mode) || readOnly(st)) return FileResult::Refused;
      // A file this user may not write is refused, as a plain open would be,
      // although the directory would let a rename replace it.
      if (::access(target.path.c_str(), W_OK) != 0) return FileResult::Refused;
      target.existed = true;
      target.mode = st.st_mode & 07777;
      target.owner = st.st_uid;
      target.group = st.st_gid;
    } else if (errno == ENOENT) {
      target.mode = 0666 & ~umask_;
    } else {
      return FileResult::Refused;
    }
    return FileResult::Ok;
  }

  std::vector<TemporaryEntry> listTemporaries(const std::string& targetPath) override {
    std::vector<TemporaryEntry> entries;
    const std::string prefix = directoryPrefix(targetPath);
    DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
    if (dir == nullptr) return entries;
    while (const dirent* entry = ::readdir(dir)) {
      if (!temporaryName(entry->d_name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back({entry->d_name, S_ISREG(st.st_mode), st.st_uid == ::geteuid(),
                         int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
    ::closedir(dir);
    return entries;
  }

  void removeBeside(const std::string& targetPath, const std::string& name) override {
    ::unlink((directoryPrefix(targetPath) + name).c_str());
  }

  bool createTemporary(const std::string& targetPath, FileHandle& handle,
                       std::string& temporary) override {
    std::string path = directoryPrefix(targetPath) + kTemporaryStem + "XXXXXX";
    holdSignals();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      releaseSignals();
      return false;
    }
    handle = fd;
    temporary = std::move(path);
    return true;
  }

  void discardTemporary(const std::string& temporary) override {
    ::unlink(temporary.c_str());
    releaseSignals();
  }

  bool replace(const std::string& temporary, const NewFileTarget& target, bool& refused) override {
    if (::rename(temporary.c_str(), target.path.c_str()) == 0) {
      releaseSignals();
      syncDirectoryOf(target.path);
      return true;
    }
    refused = errno == EPERM || errno == EACCES;
    return false;
  }

  void giveOwner(FileHandle handle, const NewFileTarget& target) override {
    if (target.existed && ::geteuid() == 0 &&
        ::fchown(handle, static_cast<uid_t>(target.owner), static_cast<gid_t>(target.group)) != 0) {
      // the file becomes root's; its contents are what matters
    }
  }

  bool giveMode(FileHandle handle, const NewFileTarget& target) override {
    return ::fchmod(handle, static_cast<mode_t>(target.mode)) == 0;
  }

  bool openInPlace(const std::string& targetPath, FileHandle& handle) override {
    const int fd = tavo::openInPlace(targetPath, O_CREAT);
    if (fd < 0) return false;
    handle = fd;
    return true;
  }

  bool reopenInPlace(const std::string& targetPath, FileHandle handle) override {
    const int target = tavo::openInPlace(targetPath, 0);
    if (target < 0) return false;
    const bool moved = ::dup2(target, handle) == handle;
    ::close(target);
    return moved;
  }

  bool readNext(FileHandle handle, std::span<uint8_t> bytes, size_t& count) override {
    while (count < bytes.size()) {
      const ssize_t n = ::read(handle, bytes.data() + count, bytes.size() - count);
      if (n > 0) {
        count += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  bool readAt(FileHandle handle, int64_t offset, std::span<char> bytes) override {
    return tavo::readAt(handle, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  }

  bool writeAt(FileHandle handle, int64_t offset, std::span<const char> bytes,
               size_t& written) override {
    return tavo::writeAt(handle, bytes.data(), bytes.size(), static_cast<off_t>(offset), written);
  }

  bool cut(FileHandle handle, int64_t length) override {
    return ::ftruncate(handle, static_cast<off_t>(length)) == 0;
  }

  bool sync(FileHandle handle) override { return ::fsync(handle) == 0; }

  bool seekEnd(FileHandle handle, int64_t& end) override {
    const off_t at = ::lseek(handle, 0, SEEK_END);
    end = at;
    return at >= 0;
  }

  void close(FileHandle handle) override { ::close(handle); }

 private:
  // While a temporary exists a signal that would end the process (Ctrl-\,
  // SIGUSR1, SIGALRM) comes only once the temporary is renamed or removed.
  // Those the program catches only note a stop and end nothing: they stay
  // open, so that the wait for the line's last bytes, which a prepared
  // temporary outlasts, ends at one.
  void holdSignals() {
    if (temporaries_++ != 0) return;
    sigset_t held;
    sigfillset(&held);
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction action {};
      if (::sigaction(number, nullptr, &action) != 0) continue;
      const bool caught = (action.sa_flags & SA_SIGINFO) != 0 ||
                          (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
      if (caught) sigdelset(&held, number);
    }
    pthread_sigmask(SIG_BLOCK, &held, &heldMask_);
  }

  void releaseSignals() {
    if (temporaries_ == 0 || --temporaries_ != 0) return;
    pthread_sigmask(SIG_SETMASK, &heldMask_, nullptr);
  }

  mode_t umask_ = 022;
  int temporaries_ = 0;  // temporaries that exist; signals are held while any does
  sigset_t heldMask_{};
};

}  // namespace

std::unique_ptr<FileSystem> makeHostFileSystem() {
  return std::make_unique<PosixFileSystem>();
}

}  // namespace tavo
