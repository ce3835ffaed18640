// The result's file on POSIX systems. A stream is written through as it is;
// a plain file is replaced whole by rename(2) of a temporary made beside it
// with mkstemp(3), which never follows a link another user planted. Links
// to the file are followed as the kernel's protected-symlink rule would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "os/posix_fd_write.h"
#include "os/posix_write_open.h"
#include "report/result_file.h"

namespace tavo {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Standard output, standard error, a FIFO or a device: written as it comes.
class StreamFile : public ResultFile {
 public:
  StreamFile(int fd, bool owned, bool standardOutput, std::function<bool()> stopped)
      : fd_(fd), owned_(owned), standardOutput_(standardOutput), stopped_(std::move(stopped)) {}
  ~StreamFile() override {
    if (owned_) closeDescriptor(fd_);
  }
  bool write(std::string_view line, std::string& why) override {
    if (writeUnlessStopped(fd_, line, stopped_)) return true;
    why = std::strerror(errno);
    return false;
  }
  bool isTarget(const std::string& path) const override {
    struct stat target {};
    struct stat other {};
    return ::fstat(fd_, &target) == 0 && ::stat(path.c_str(), &other) == 0 &&
           S_ISREG(target.st_mode) && sameFile(target, other);
  }
  bool toStandardOutput() const override { return standardOutput_; }

 private:
  int fd_;
  bool owned_;
  bool standardOutput_;
  std::function<bool()> stopped_;
};

// A plain file: every line so far written to a temporary, which then
// replaces the file. The next temporary is made at once, so that a
// directory that no longer takes one is seen at the next line.
class WholeFile : public ResultFile {
 public:
  explicit WholeFile(std::string path) : path_(std::move(path)) {}
  ~WholeFile() override { dropTemporary(); }

  bool makeTemporary(std::string& why) {
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    temporary_ = dir + "." + base + ".tavo-XXXXXX";
    fd_ = ::mkstemp(temporary_.data());
    if (fd_ < 0) {
      why = std::strerror(errno);
      temporary_.clear();
      return false;
    }
    // Readable as a file the user creates would be: mkstemp makes it 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    return true;
  }

  bool write(std::string_view line, std::string& why) override {
    text_ += line;
    if (fd_ < 0 && !makeTemporary(why)) return false;
    const bool written = writeAll(fd_, text_);
    if (!written || ::fsync(fd_) != 0) {
      why = std::strerror(errno);
      return false;
    }
    ::close(fd_);
    fd_ = -1;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
      why = std::strerror(errno);
      dropTemporary();
      return false;
    }
    temporary_.clear();
    std::string ignored;
    makeTemporary(ignored);
    return true;
  }

  bool isTarget(const std::string& path) const override {
    struct stat target {};
    struct stat other {};
    return ::stat(path_.c_str(), &target) == 0 && ::stat(path.c_str(), &other) == 0 &&
           sameFile(target, other);
  }
  bool toStandardOutput() const override { return false; }

 private:
  void dropTemporary() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
  }

  std::string path_;
  std::string temporary_;
  std::string text_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<ResultFile> openResultFile(const std::string& file,
                                           const std::function<bool()>& stopped, std::string& why) {
  const std::string named = "--json " + file + ": ";
  if (file == "-") return std::make_unique<StreamFile>(1, false, true, stopped);
  std::string path;
  std::string refusal;
  if (!followAcceptedLinks(file, path, refusal)) {
    why = named + refusal;
    return nullptr;
  }
  struct stat found {};
  if (::stat(path.c_str(), &found) == 0) {
    // Standard output or error by another name (/dev/stdout): the same
    // descriptor, so that the JSON follows what is already written there.
    for (int fd = 1; fd <= 2; ++fd) {
      struct stat standard {};
      if (::fstat(fd, &standard) == 0 && sameFile(found, standard)) {
        return std::make_unique<StreamFile>(fd, false, fd == 1, stopped);
      }
    }
    if (S_ISDIR(found.st_mode)) {
      why = named + "is a directory";
      return nullptr;
    }
    if (!S_ISREG(found.st_mode)) {
      std::string reason;
      const int fd = openForReplacing(path, stopped, reason);
      if (fd < 0) {
        why = named + reason;
        return nullptr;
      }
      return std::make_unique<StreamFile>(fd, true, false, stopped);
    }
    if (::access(path.c_str(), W_OK) != 0) {
      why = named + std::strerror(errno);
      return nullptr;
    }
  }
  auto whole = std::make_unique<WholeFile>(path);
  std::string reason;
  if (!whole->makeTemporary(reason)) {
    why = named + reason;
    return nullptr;
  }
  return whole;
}

}  // namespace tavo
