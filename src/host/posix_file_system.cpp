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
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_files.h"
#include "host/name_match.h"
#include "host/posix_fd_write.h"
#include "host/posix_write_open.h"
#include "host/rewrite_rules.h"

namespace tavo {

namespace {

constexpr uint32_t kLargestFileSize = 0xFFFFFFFF;  // DOS 42h returns DX:AX

// DOS names are ASCIIZ: a name ends at its first NUL.
std::string cutAtNul(std::string_view name) {
  return std::string(name.substr(0, name.find('\0')));
}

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

// An open file as a rewrite in place reaches it.
class DescriptorInPlace : public InPlaceFile {
 public:
  explicit DescriptorInPlace(int fd) : fd_(fd) {}
  bool size(int64_t& bytes) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    bytes = st.st_size;
    return true;
  }
  bool readStart(std::span<char> bytes) override {
    return readAt(fd_, bytes.data(), bytes.size(), 0);
  }
  bool writeStart(std::span<const char> bytes, size_t& written) override {
    return writeAt(fd_, bytes.data(), bytes.size(), 0, written);
  }
  bool cut(int64_t length) override { return ::ftruncate(fd_, static_cast<off_t>(length)) == 0; }
  bool sync() override { return ::fsync(fd_) == 0; }

 private:
  int fd_;
};

void syncDirectoryOf(const std::string& path) {
  const std::string prefix = directoryPrefix(path);
  const int fd = ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename reaches the disk; a failure here loses nothing
  ::close(fd);
}

// The temporaries that a killed run left beside their target (staleTemporary).
void removeStaleTemporaries(const std::string& prefix, int64_t runStartNs) {
  DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!temporaryName(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const TemporaryEntry look{entry->d_name, S_ISREG(st.st_mode), st.st_uid == ::geteuid(),
                              int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
    if (!staleTemporary(look, runStartNs)) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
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

}  // namespace

struct DosFiles::OpenFile {
  enum class Kind : uint8_t {
    Existing,   // opened by open()
    Temporary,  // created beside its target, renamed over it at the first write
    InPlace,    // no temporary possible: the target, written over at the first write
  };
  Kind kind = Kind::Existing;
  std::string temporary;
  std::string target;
  mode_t mode = 0;  // permission bits the new file gets
  bool hadTarget = false;
  uid_t owner = 0;
  gid_t group = 0;
  bool prepared = false;        // the new contents are ready to take the target's place
  std::vector<uint8_t> staged;  // the new contents, for a rewrite where the file stands
  bool started = false;         // the first write has happened (committed or written over)
  bool broken = false;          // a first write failed; the old file stands, the temporary is gone
};

struct DosFiles::State {
  mode_t umask = 022;
  int64_t runStartNs = 0;  // the wall clock at the start: older temporaries are stale
  int temporaries = 0;     // temporaries that exist; signals are held while any does
  sigset_t heldMask{};
  std::map<FileHandle, OpenFile> files;
};

DosFiles::DosFiles() : state_(std::make_unique<State>()) {
  // Over the file size limit the kernel would end the process in the middle
  // of a rewrite; ignored, the write fails and the old file stands.
  ::signal(SIGXFSZ, SIG_IGN);
  state_->umask = ::umask(0);
  ::umask(state_->umask);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  state_->runStartNs = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

DosFiles::~DosFiles() {
  closeAll();
}

FileResult DosFiles::open(std::string_view name, FileHandle& handle) {
  if (isDeviceName(cutAtNul(name))) return FileResult::DeviceName;
  std::string path;
  std::string refusal;
  if (!followAcceptedLinks(resolveCase(fromDosPath(cutAtNul(name))), path, refusal)) {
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
  state_->files[fd] = OpenFile{};
  return FileResult::Ok;
}

// The image is only read: read access is all it needs, so a file of
// another user, one without write permission or one on read-only media loads.
FileResult DosFiles::openToRead(std::string_view name, FileHandle& handle) {
  if (isDeviceName(cutAtNul(name))) return FileResult::DeviceName;
  const std::string path = resolveCase(fromDosPath(cutAtNul(name)));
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
  state_->files[fd] = OpenFile{};
  return FileResult::Ok;
}

bool DosFiles::exists(std::string_view name) const {
  if (isDeviceName(cutAtNul(name))) return false;
  const std::string path = resolveCase(fromDosPath(cutAtNul(name)));
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string DosFiles::foundPath(std::string_view name) const {
  return resolveCase(fromDosPath(cutAtNul(name)));
}

FileResult DosFiles::create(std::string_view name, FileHandle& handle) {
  if (isDeviceName(cutAtNul(name))) return FileResult::DeviceName;
  const std::string chosen = resolveCase(fromDosPath(cutAtNul(name)));
  if (chosen.empty()) return FileResult::Refused;
  OpenFile file;
  std::string refusal;
  if (!followAcceptedLinks(chosen, file.target, refusal)) return FileResult::PlantedLink;

  struct stat st {};
  if (::lstat(file.target.c_str(), &st) == 0) {
    // A link still there is one too many in a chain, or one put there since.
    if (!S_ISREG(st.st_mode) || readOnly(st)) return FileResult::Refused;
    // A file this user may not write is refused, as a plain open would be,
    // although the directory would let a rename replace it.
    if (::access(file.target.c_str(), W_OK) != 0) return FileResult::Refused;
    file.hadTarget = true;
    file.mode = st.st_mode & 07777;
    file.owner = st.st_uid;
    file.group = st.st_gid;
  } else if (errno == ENOENT) {
    file.mode = 0666 & ~state_->umask;
  } else {
    return FileResult::Refused;
  }

  removeStaleTemporaries(directoryPrefix(file.target), state_->runStartNs);
  std::string temporary = directoryPrefix(file.target) + kTemporaryStem + "XXXXXX";
  holdSignals();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd >= 0) {
    file.kind = OpenFile::Kind::Temporary;
    file.temporary = std::move(temporary);
  } else {
    releaseSignals();
    // No temporary beside it (a directory this user cannot write): the file
    // is rewritten where it stands, as DOS would.
    // Read access as well where there is any, to keep the old bytes.
    fd = openInPlace(file.target, O_CREAT);
    if (fd < 0) return FileResult::Refused;
    file.kind = OpenFile::Kind::InPlace;
  }
  handle = fd;
  state_->files[fd] = std::move(file);
  return FileResult::Ok;
}

FileResult DosFiles::read(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
  count = 0;
  if (!state_->files.count(handle)) return FileResult::Failed;
  while (count < bytes.size()) {
    const ssize_t n = ::read(handle, bytes.data() + count, bytes.size() - count);
    if (n > 0) {
      count += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return FileResult::Failed;
    }
  }
  return FileResult::Ok;
}

FileResult DosFiles::write(FileHandle handle, std::span<const uint8_t> bytes) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (file.broken) return FileResult::Failed;
  const char* data = reinterpret_cast<const char*>(bytes.data());

  switch (file.kind) {
    case OpenFile::Kind::Existing:
      return writeAll(handle, data, bytes.size()) ? FileResult::Ok : FileResult::Failed;
    case OpenFile::Kind::InPlace:
    case OpenFile::Kind::Temporary:
      if (!file.started) {
        const FileResult prepared = prepare(handle, bytes);
        return prepared == FileResult::Ok ? commit(handle) : prepared;
      }
      break;
  }
  if (!writeAll(handle, data, bytes.size()) || ::fsync(handle) != 0) return FileResult::Failed;
  return FileResult::Ok;
}

// The new contents whole, ready to take the target's place: in the temporary
// and on the disk, which is the wait; for a file rewritten where it stands,
// in memory, as the target is not touched before the commit.
FileResult DosFiles::prepare(FileHandle handle, std::span<const uint8_t> bytes) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (file.kind == OpenFile::Kind::Existing || file.started || file.broken || file.prepared) {
    return FileResult::Failed;
  }
  file.prepared = true;
  file.staged.assign(bytes.begin(), bytes.end());
  if (file.kind == OpenFile::Kind::InPlace) return FileResult::Ok;
  // Root rewriting someone's file leaves it theirs; where that fails the new
  // contents still count. The mode comes after, as chown clears set-ID bits.
  if (file.hadTarget && ::geteuid() == 0 && ::fchown(handle, file.owner, file.group) != 0) {
    // the file becomes root's; its contents are what matters
  }
  if (writeAll(handle, reinterpret_cast<const char*>(bytes.data()), bytes.size()) &&
      ::fchmod(handle, file.mode) == 0 && ::fsync(handle) == 0) {
    return FileResult::Ok;
  }
  removeTemporary(file);
  file.broken = true;
  return FileResult::Failed;
}

FileResult DosFiles::commit(FileHandle handle) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (!file.prepared || file.started || file.broken) return FileResult::Failed;
  if (file.kind == OpenFile::Kind::InPlace) return overwriteInPlace(handle, file, file.staged);
  return commitTemporary(handle, file);
}

// The contents are on the disk already; one rename puts them in place, so the
// target is either the old file or the new one, never a part of either.
FileResult DosFiles::commitTemporary(FileHandle fd, OpenFile& file) {
  if (::rename(file.temporary.c_str(), file.target.c_str()) == 0) {
    file.temporary.clear();
    releaseSignals();
    file.started = true;
    syncDirectoryOf(file.target);
    return FileResult::Ok;
  }
  // A sticky directory lets only the file's or the directory's owner
  // replace it; a file this user may write is then written where it stands.
  const bool renameRefused = file.hadTarget && (errno == EPERM || errno == EACCES);
  removeTemporary(file);
  if (renameRefused) {
    const int target = openInPlace(file.target, 0);
    if (target >= 0 && ::dup2(target, fd) == fd) {
      ::close(target);
      file.kind = OpenFile::Kind::InPlace;
      return overwriteInPlace(fd, file, file.staged);
    }
    if (target >= 0) ::close(target);
  }
  file.broken = true;
  return FileResult::Failed;
}

void DosFiles::removeTemporary(OpenFile& file) {
  ::unlink(file.temporary.c_str());
  file.temporary.clear();
  releaseSignals();
}

// The target rewritten where it stands (rewriteInPlace), later writes
// following the first one.
FileResult DosFiles::overwriteInPlace(int fd, OpenFile& file, std::span<const uint8_t> bytes) {
  DescriptorInPlace target(fd);
  if (!rewriteInPlace(target, bytes)) {
    file.broken = true;
    return FileResult::Failed;
  }
  file.started = true;
  if (::lseek(fd, static_cast<off_t>(bytes.size()), SEEK_SET) < 0) file.broken = true;
  return FileResult::Ok;
}

FileResult DosFiles::seekEnd(FileHandle handle, uint32_t& size) {
  if (!state_->files.count(handle)) return FileResult::Failed;
  const off_t end = ::lseek(handle, 0, SEEK_END);
  if (end < 0 || static_cast<uint64_t>(end) > kLargestFileSize) return FileResult::Failed;
  size = static_cast<uint32_t>(end);
  return FileResult::Ok;
}

void DosFiles::close(FileHandle handle) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return;
  OpenFile& file = it->second;
  // Created but never written, or never committed: the old file stays, the
  // temporary goes.
  if (file.kind == OpenFile::Kind::Temporary && !file.started && !file.broken) {
    removeTemporary(file);
  }
  ::close(handle);
  state_->files.erase(it);
}

// While a temporary exists a signal that would end the process (Ctrl-\,
// SIGUSR1, SIGALRM) comes only once the temporary is renamed or removed.
// Those the program catches only note a stop and end nothing: they stay
// open, so that the wait for the line's last bytes, which a prepared
// temporary outlasts, ends at one.
void DosFiles::holdSignals() {
  if (state_->temporaries++ != 0) return;
  sigset_t held;
  sigfillset(&held);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) != 0) continue;
    const bool caught = (action.sa_flags & SA_SIGINFO) != 0 ||
                        (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (caught) sigdelset(&held, number);
  }
  pthread_sigmask(SIG_BLOCK, &held, &state_->heldMask);
}

void DosFiles::releaseSignals() {
  if (state_->temporaries == 0 || --state_->temporaries != 0) return;
  pthread_sigmask(SIG_SETMASK, &state_->heldMask, nullptr);
}

void DosFiles::closeAll() {
  while (!state_->files.empty()) close(state_->files.begin()->first);
}

}  // namespace tavo
