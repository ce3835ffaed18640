#include "host/posix_file_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/interrupt.h"
#include "host/posix_time.h"

namespace tavo {

namespace {

// What a build does to its output: writes it (in place, or a new file
// renamed over the old), creates it, or touches it. Opening and closing are
// not among them: a load's own look at the image must not start another.
constexpr uint32_t kContents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
// A device node that comes back is created and given its rights; every
// write to an open device reports IN_MODIFY, which must not start a load.
constexpr uint32_t kAppearance = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

PosixFileWatch::PosixFileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

PosixFileWatch::~PosixFileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool PosixFileWatch::watchFile(std::string_view path, WatchFor what, std::string& why) {
  const uint32_t events = what == WatchFor::Contents ? kContents : kAppearance;
  if (fd_ < 0) {
    why = std::string("inotify: ") + std::strerror(errno);
    return false;
  }
  const size_t slash = path.rfind('/');
  std::string directory =
      slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  if (directory.empty()) directory.assign(1, '/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A directory watched already gets the new events added to its own.
  const int wd = ::inotify_add_watch(fd_, directory.c_str(), events | IN_MASK_ADD);
  if (wd < 0) {
    why = "cannot watch " + directory + ": " + std::strerror(errno);
    return false;
  }
  // DOS names match without regard to case: so do the changes of the image.
  names_[wd][lowerCase(name)] |= events;
  return true;
}

bool PosixFileWatch::readEvents() {
  bool changed = false;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return changed;
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      auto names = names_.find(event.wd);
      if (event.len > 0 && names != names_.end()) {
        auto wanted = names->second.find(lowerCase(name));
        if (wanted != names->second.end() && (wanted->second & event.mask) != 0) changed = true;
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

WatchWait PosixFileWatch::wait(int timeoutMs) {
  if (fd_ < 0) return WatchWait::Failed;
  // The stop signals are held from the look at the note to the sleep, and
  // let through only inside it.
  sigset_t held;
  sigset_t previous;
  sigemptyset(&held);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
  ::sigprocmask(SIG_BLOCK, &held, &previous);

  const int64_t endNs = static_cast<int64_t>(posixMonotonicNs()) + int64_t{timeoutMs} * 1'000'000;
  WatchWait result = WatchWait::Quiet;
  for (;;) {
    if (pendingSignal() != 0) {
      result = WatchWait::Interrupted;
      break;
    }
    timespec left{};
    timespec* limit = nullptr;
    if (timeoutMs >= 0) {
      int64_t leftNs = endNs - static_cast<int64_t>(posixMonotonicNs());
      if (leftNs < 0) leftNs = 0;
      left.tv_sec = static_cast<time_t>(leftNs / 1'000'000'000);
      left.tv_nsec = static_cast<long>(leftNs % 1'000'000'000);
      limit = &left;
    }
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::ppoll(&pfd, 1, limit, &previous);
    if (ready < 0 && errno == EINTR) {
      if (onWake_ && pendingSignal() == 0) onWake_();
      continue;
    }
    if (ready < 0) {
      result = WatchWait::Failed;
      break;
    }
    if (ready == 0) {
      result = WatchWait::Quiet;
      break;
    }
    if (readEvents()) {
      result = WatchWait::Changed;
      break;
    }
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

std::string PosixFileWatch::timeOfDay() {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  ::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace tavo
