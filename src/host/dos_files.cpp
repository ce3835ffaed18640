#include "host/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "host/fd_write.h"
#include "host/name_match.h"

namespace tavo {

namespace {

constexpr uint32_t kLargestFileSize = 0xFFFFFFFF;  // DOS 42h returns DX:AX
constexpr size_t kMaxLinkDepth = 40;               // as the kernel's own limit on symlink chains

// DOS names are ASCIIZ: a name ends at its first NUL.
std::string cutAtNul(std::string_view name) {
  return std::string(name.substr(0, name.find('\0')));
}

// "dir/" for "dir/name", "" for a name in the current directory.
std::string directoryPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::vector<std::string> listDirectory(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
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

// The name as given where anything answers to it, else the entry of its
// directory that differs from it only in case, else the name as given.
std::string resolveCase(const std::string& name) {
  struct stat st {};
  if (name.empty() || ::lstat(name.c_str(), &st) == 0 || errno != ENOENT) return name;
  const std::string prefix = directoryPrefix(name);
  const std::string base = name.substr(prefix.size());
  if (base.empty()) return name;
  const auto match = matchDosName(base, listDirectory(prefix));
  return match ? prefix + *match : name;
}

// Follows symbolic links to the file they name, which need not exist yet.
std::string resolveLinks(std::string path) {
  for (size_t depth = 0; depth < kMaxLinkDepth; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
    target.resize(static_cast<size_t>(n));
    path = target.front() == '/' ? target : directoryPrefix(path) + target;
  }
  return path;
}

// The DOS read-only attribute: not one write permission bit.
bool readOnly(const struct stat& st) {
  return (st.st_mode & 0222) == 0;
}

void syncDirectoryOf(const std::string& path) {
  const std::string prefix = directoryPrefix(path);
  const int fd = ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename reaches the disk; a failure here loses nothing
  ::close(fd);
}

}  // namespace

DosFiles::DosFiles() {
  umask_ = ::umask(0);
  ::umask(umask_);
}

DosFiles::~DosFiles() {
  closeAll();
}

FileResult DosFiles::open(std::string_view name, FileHandle& handle) {
  const std::string path = resolveCase(fromDosPath(cutAtNul(name)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? FileResult::NotFound : FileResult::Refused;
  }
  // Only ordinary files: a directory is refused as DOS refuses it, and a
  // device is never opened at all.
  if (!S_ISREG(st.st_mode) || readOnly(st)) return FileResult::Refused;

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? FileResult::NotFound : FileResult::Refused;
  }
  // It may have changed between the look and the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || readOnly(st)) {
    ::close(fd);
    return FileResult::Refused;
  }
  handle = fd;
  files_[fd] = OpenFile{};
  return FileResult::Ok;
}

FileResult DosFiles::create(std::string_view name, FileHandle& handle) {
  const std::string chosen = resolveCase(fromDosPath(cutAtNul(name)));
  if (chosen.empty()) return FileResult::Refused;
  OpenFile file;
  file.target = resolveLinks(chosen);

  struct stat st {};
  if (::stat(file.target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || readOnly(st)) return FileResult::Refused;
    // A file this user may not write is refused, as a plain open would be,
    // although the directory would let a rename replace it.
    if (::access(file.target.c_str(), W_OK) != 0) return FileResult::Refused;
    file.hadTarget = true;
    file.mode = st.st_mode & 07777;
    file.owner = st.st_uid;
    file.group = st.st_gid;
  } else if (errno == ENOENT) {
    file.mode = 0666 & ~umask_;
  } else {
    return FileResult::Refused;
  }

  std::string temporary = directoryPrefix(file.target) + ".tavo-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd >= 0) {
    file.kind = OpenFile::Kind::Temporary;
    file.temporary = std::move(temporary);
  } else {
    // No temporary beside it (a directory this user cannot write): the file
    // is rewritten where it stands, as DOS would.
    do {
      fd = ::open(file.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FileResult::Refused;
    file.kind = OpenFile::Kind::InPlace;
  }
  handle = fd;
  files_[fd] = std::move(file);
  return FileResult::Ok;
}

FileResult DosFiles::read(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
  count = 0;
  if (!files_.count(handle)) return FileResult::Failed;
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
  auto it = files_.find(handle);
  if (it == files_.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (file.broken) return FileResult::Failed;
  const char* data = reinterpret_cast<const char*>(bytes.data());

  switch (file.kind) {
    case OpenFile::Kind::Existing:
      return writeAll(handle, data, bytes.size()) ? FileResult::Ok : FileResult::Failed;
    case OpenFile::Kind::InPlace:
      if (!file.started) {
        if (::ftruncate(handle, 0) != 0) return FileResult::Failed;
        file.started = true;
      }
      break;
    case OpenFile::Kind::Temporary:
      if (!file.started) return commitTemporary(handle, file, bytes);
      break;
  }
  if (!writeAll(handle, data, bytes.size()) || ::fsync(handle) != 0) return FileResult::Failed;
  return FileResult::Ok;
}

// All of the new contents on the disk first, then one rename: the target is
// either the old file or the new one, never a part of either. A signal only
// sets its note, so this runs to its end.
FileResult DosFiles::commitTemporary(int fd, OpenFile& file, std::span<const uint8_t> bytes) {
  // Root rewriting someone's file leaves it theirs; where that fails the new
  // contents still count. The mode comes after, as chown clears set-ID bits.
  if (file.hadTarget && ::geteuid() == 0 && ::fchown(fd, file.owner, file.group) != 0) {
    // the file becomes root's; its contents are what matters
  }
  bool ok = writeAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size()) &&
            ::fchmod(fd, file.mode) == 0 && ::fsync(fd) == 0;
  ok = ok && ::rename(file.temporary.c_str(), file.target.c_str()) == 0;
  if (!ok) {
    ::unlink(file.temporary.c_str());
    file.broken = true;
    return FileResult::Failed;
  }
  file.started = true;
  file.temporary.clear();
  syncDirectoryOf(file.target);
  return FileResult::Ok;
}

FileResult DosFiles::seekEnd(FileHandle handle, uint32_t& size) {
  if (!files_.count(handle)) return FileResult::Failed;
  const off_t end = ::lseek(handle, 0, SEEK_END);
  if (end < 0 || static_cast<uint64_t>(end) > kLargestFileSize) return FileResult::Failed;
  size = static_cast<uint32_t>(end);
  return FileResult::Ok;
}

void DosFiles::close(FileHandle handle) {
  auto it = files_.find(handle);
  if (it == files_.end()) return;
  const OpenFile& file = it->second;
  // Created but never written: the old file stays, the temporary goes.
  if (file.kind == OpenFile::Kind::Temporary && !file.started && !file.broken) {
    ::unlink(file.temporary.c_str());
  }
  ::close(handle);
  files_.erase(it);
}

void DosFiles::closeAll() {
  while (!files_.empty()) close(files_.begin()->first);
}

}  // namespace tavo
