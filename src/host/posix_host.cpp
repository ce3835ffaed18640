// Principles of operation
//
// Screen. The run writes to a TextScreen, the DOS screen in memory. On a
// terminal a renderer watches the screen and repeats every change there: the
// screen's row 0 is the terminal line on which the run started, rows are
// counted from it including those the screen has scrolled away, and the
// terminal's cursor follows with relative movements only, so the tool works
// below whatever the shell printed before. A row the terminal has not reached
// yet is opened with line feeds, which scroll the terminal as the screen
// scrolls. Output collects in a buffer and goes out when the cursor is parked
// (after every progress tick), at every wait and at the end. Echo is off
// while the run is live, so typed keys cannot move the terminal's cursor.
//
// Files. An existing name is used as it stands; a missing one is looked up in
// its directory without regard to case, as DOS would. A file is rewritten by
// writing a temporary file beside it and renaming that over it, so a failed
// write leaves the old contents whole.

#include "host/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "host/cp437.h"
#include "host/interrupt.h"
#include "host/name_match.h"

namespace tavo {

namespace {

// What DOS hands over at most: the 127 bytes at PSP 0x81 less the CR.
constexpr size_t kTailLimit = 126;
constexpr uint32_t kLargestFileSize = 0xFFFFFFFF;  // DOS 42h returns DX:AX
constexpr int kScreenColumns = TextScreen::kColumns;
constexpr size_t kMaxLinkDepth = 40;  // as the kernel's own limit on symlink chains
constexpr size_t kFlushThreshold = 16384;

// VT100 / ECMA-48 sequences.
constexpr std::string_view kHideCursor = "\x1b[?25l";  // DECTCEM reset
constexpr std::string_view kShowCursor = "\x1b[?25h";  // DECTCEM set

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

// Repeats the changes of the text screen on a VT100 terminal.
class TerminalRenderer final : public ScreenObserver {
 public:
  explicit TerminalRenderer(int fd) : fd_(fd) {
    // Keys typed during the run would be echoed at the cursor and move the
    // terminal's cursor behind the renderer's back (an Enter moves every
    // later row); DOS did not echo them either. Only a foreground process
    // may change the terminal without being stopped.
    if (::tcgetpgrp(fd_) == ::getpgrp() && ::tcgetattr(fd_, &saved_) == 0 &&
        (saved_.c_lflag & ECHO) != 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      restoreEcho_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
  }
  ~TerminalRenderer() override { restoreEcho(); }
  TerminalRenderer(const TerminalRenderer&) = delete;
  TerminalRenderer& operator=(const TerminalRenderer&) = delete;

  void glyphWritten(CursorPos at, uint8_t glyph) override {
    const size_t row = scrolls_ + at.row;
    moveTo(row, at.column);
    appendCp437AsUtf8(out_, glyph);
    if (at.column + 1 >= kScreenColumns) {
      // The terminal holds the cursor on the last column until the next
      // glyph; where it really is depends on the terminal, so the next move
      // starts with a CR.
      column_ = kScreenColumns - 1;
      pendingWrap_ = true;
    } else {
      column_ = at.column + 1;
    }
    if (!anyWritten_ || row > lastWrittenRow_) lastWrittenRow_ = row;
    anyWritten_ = true;
    if (out_.size() >= kFlushThreshold) writeOut();
  }

  void scrolled() override { ++scrolls_; }

  void cursorMoved(CursorPos to) override {
    wantParked_ = to.row >= TextScreen::kRows;
    if (wantParked_) return;
    wantRow_ = scrolls_ + to.row;
    wantColumn_ = to.column;
  }

  // Brings the terminal's cursor to the screen's and writes everything out.
  void flush() {
    if (wantParked_) {
      if (!hidden_) out_ += kHideCursor;
      hidden_ = true;
    } else {
      if (begun_ || wantRow_ != 0 || wantColumn_ != 0) moveTo(wantRow_, wantColumn_);
      if (hidden_) out_ += kShowCursor;
      hidden_ = false;
    }
    writeOut();
  }

  // The cursor visible, at the start of the line below the last one written,
  // where the shell's prompt belongs.
  void finish() {
    if (anyWritten_) moveTo(lastWrittenRow_ + 1, 0);
    if (hidden_) out_ += kShowCursor;
    hidden_ = false;
    writeOut();
    restoreEcho();
  }

 private:
  void restoreEcho() {
    if (!restoreEcho_) return;
    restoreEcho_ = false;
    // TCSADRAIN: the settings change once the output above is on the screen.
    while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
    }
  }

  void moveTo(size_t row, int column) {
    if (!begun_) {
      out_ += '\r';  // the screen's column 0 is the terminal's
      begun_ = true;
    }
    if (pendingWrap_) {
      out_ += '\r';
      column_ = 0;
      pendingWrap_ = false;
    }
    if (row > deepest_) {
      if (row_ < deepest_) appendCsi(deepest_ - row_, 'B');
      if (column_ != 0) out_ += '\r';
      column_ = 0;
      // Line feeds, not cursor-down: on the bottom line they scroll.
      out_.append(row - deepest_, '\n');
      deepest_ = row;
    } else if (row < row_) {
      appendCsi(row_ - row, 'A');
    } else if (row > row_) {
      appendCsi(row - row_, 'B');
    }
    row_ = row;
    if (column == column_) return;
    if (column == 0) {
      out_ += '\r';
    } else if (column > column_) {
      appendCsi(static_cast<size_t>(column - column_), 'C');
    } else {
      appendCsi(static_cast<size_t>(column_ - column), 'D');
    }
    column_ = column;
  }

  // CUU (A), CUD (B), CUF (C), CUB (D): ESC [ n letter, n 1 by default.
  void appendCsi(size_t count, char command) {
    out_ += "\x1b[";
    if (count != 1) out_ += std::to_string(count);
    out_ += command;
  }

  void writeOut() {
    if (out_.empty()) return;
    writeAll(fd_, out_);
    out_.clear();
  }

  int fd_;
  termios saved_{};
  bool restoreEcho_ = false;
  std::string out_;
  size_t scrolls_ = 0;  // rows the screen has scrolled away
  bool begun_ = false;
  // The terminal's cursor, in rows from the line where the run started.
  size_t row_ = 0;
  int column_ = 0;
  bool pendingWrap_ = false;
  size_t deepest_ = 0;  // the lowest row the terminal has reached
  bool anyWritten_ = false;
  size_t lastWrittenRow_ = 0;
  bool hidden_ = false;
  // The screen's cursor.
  bool wantParked_ = false;
  size_t wantRow_ = 0;
  int wantColumn_ = 0;
};

PosixHost::PosixHost(std::vector<std::string> args, int outputFd, int errorFd)
    : PosixHost(std::move(args), outputFd, errorFd, PosixHostOptions{}) {}

PosixHost::PosixHost(std::vector<std::string> args, int outputFd, int errorFd,
                     PosixHostOptions options)
    : args_(std::move(args)), outputFd_(outputFd), errorFd_(errorFd) {
#if defined(__linux__)
  // The pauses on the wire are timed by sleeps; Linux lets a sleep run 50 us
  // late by default, twice per pause (drain, then the pause itself).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  umask_ = ::umask(0);
  ::umask(umask_);

  bool terminal = options.output == PosixHostOptions::Output::Terminal;
  if (options.output == PosixHostOptions::Output::Automatic) terminal = ::isatty(outputFd_) == 1;
  if (!terminal) return;

  winsize size{};
  if (::ioctl(outputFd_, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 &&
      size.ws_col < kScreenColumns) {
    // Lines would wrap where the screen does not and every later cursor
    // move would land wrong; the rows are shown whole when the run ends.
    writeAll(errorFd_, "tavo: 80 columns needed, the screen is shown at the end\n");
    return;
  }
  renderer_ = std::make_unique<TerminalRenderer>(outputFd_);
  screen_.setObserver(renderer_.get());
}

PosixHost::~PosixHost() {
  std::vector<FileHandle> open;
  for (const auto& [handle, file] : files_) open.push_back(handle);
  for (FileHandle handle : open) closeFile(handle);
  finish();
}

std::string PosixHost::commandTail() {
  std::string tail;
  for (const std::string& arg : args_) {
    tail += ' ';
    tail += arg;
  }
  if (tail.size() > kTailLimit) tail.resize(kTailLimit);
  return tail;
}

void PosixHost::printText(std::string_view text) {
  screen_.printText(text);
}

void PosixHost::printChar(uint8_t glyph) {
  screen_.putGlyph(glyph);
}

void PosixHost::printCounted(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) screen_.putGlyph(b);
}

CursorPos PosixHost::getCursor() {
  return screen_.cursor();
}

void PosixHost::setCursor(CursorPos pos) {
  const bool wasParked = screen_.parked();
  screen_.setCursor(pos);
  // A parked cursor ends a step of the display (a progress tick): show it.
  if (renderer_ && screen_.parked() && !wasParked) renderer_->flush();
}

void PosixHost::waitMicroseconds(uint32_t microseconds) {
  if (renderer_) renderer_->flush();  // the screen is current while the lines drain
  if (beforeWait_) beforeWait_();
  if (pendingSignal() != 0) return;

  timespec deadline{};
  if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
  deadline.tv_sec += static_cast<time_t>(microseconds / 1000000);
  deadline.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  // An absolute deadline: a signal that interrupts the sleep does not make
  // the pause longer or shorter when the sleep resumes.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    if (pendingSignal() != 0) return;
  }
}

FileResult PosixHost::openFile(std::string_view name, FileHandle& handle) {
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

FileResult PosixHost::createFile(std::string_view name, FileHandle& handle) {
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

FileResult PosixHost::readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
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

FileResult PosixHost::writeFile(FileHandle handle, std::span<const uint8_t> bytes) {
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
FileResult PosixHost::commitTemporary(int fd, OpenFile& file, std::span<const uint8_t> bytes) {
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

FileResult PosixHost::seekEnd(FileHandle handle, uint32_t& size) {
  if (!files_.count(handle)) return FileResult::Failed;
  const off_t end = ::lseek(handle, 0, SEEK_END);
  if (end < 0 || static_cast<uint64_t>(end) > kLargestFileSize) return FileResult::Failed;
  size = static_cast<uint32_t>(end);
  return FileResult::Ok;
}

void PosixHost::closeFile(FileHandle handle) {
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

int PosixHost::endRun(RunExit how) {
  // A run that did its job says so even when a signal came at its very end:
  // its download is in the emulator and tavo.set is written. Any other end
  // with a signal pending tells the shell and make that the run was stopped.
  const int signal = pendingSignal();
  switch (how) {
    case RunExit::Done:
      return 0;
    case RunExit::Failed:
      return signal != 0 ? 128 + signal : 1;
    case RunExit::Interrupted:
      return 128 + (signal != 0 ? signal : SIGINT);
  }
  return 1;
}

void PosixHost::reportDiagnostic(std::string_view line) {
  std::string text = "tavo: " + std::string(line) + "\n";
  if (renderer_ && !finished_) {
    deferredDiagnostics_ += text;
  } else {
    writeAll(errorFd_, text);
  }
}

void PosixHost::finish() {
  if (finished_) return;
  finished_ = true;
  if (renderer_) {
    renderer_->finish();
    screen_.setObserver(nullptr);
    writeAll(errorFd_, deferredDiagnostics_);
    return;
  }
  writeTranscript();
}

void PosixHost::writeTranscript() {
  std::string out;
  for (const std::string& row : screen_.writtenRows()) {
    out += cp437RowToUtf8(row);
    out += '\n';
  }
  writeAll(outputFd_, out);
}

}  // namespace tavo
