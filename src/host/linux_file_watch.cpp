#include "host/linux_file_watch.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/interrupt.h"
#include "os/posix_time.h"

namespace tavo {

namespace {

// What a build does to its output: writes it (in place, or a new file
// renamed over the old), creates it, or touches it. Opening and closing are
// not among them: a load's own look at the image must not start another.
constexpr uint32_t kContents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
// A device node that comes back is created and given its rights; every
// write to an open device reports IN_MODIFY, which must not start a load.
constexpr uint32_t kAppearance = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
// A directory on the way to a watched file comes, goes or is renamed.
constexpr uint32_t kArrival = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kStructure = kArrival | IN_DELETE | IN_MOVED_FROM;
// A watched directory itself removed or renamed.
constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF;
// Links followed from one name, as the kernel's own limit for a path.
constexpr int kMaxLinks = 40;

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joined(const std::string& directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  if (directory == "/") return "/" + std::string(name);
  return directory + "/" + std::string(name);
}

// What a name in a watched directory stands for: the events that make a
// watched file changed, and those that only change the way to it.
struct Interest {
  uint32_t change = 0;
  uint32_t way = 0;
};

using Interests = std::map<std::string, Interest>;

// Every directory on the way to `path` is watched for the next name, from
// the first of the path's own ("/" or ".") to the deepest that exists; that
// one (which the file cannot do without) goes to `needed`. Where the whole
// way exists, the file's own name is watched there, and a symbolic link
// leads on to its target.
void follow(const std::string& path, uint32_t events, int links,
            std::map<std::string, Interests>& wanted, std::vector<std::string>& needed) {
  const size_t slash = path.rfind('/');
  const bool absolute = !path.empty() && path.front() == '/';
  std::string at = absolute ? "/" : ".";
  bool reached = true;
  if (slash != std::string::npos) {
    const std::string_view way = std::string_view(path).substr(0, slash);
    for (size_t start = absolute ? 1 : 0; start <= way.size();) {
      size_t end = way.find('/', start);
      if (end == std::string_view::npos) end = way.size();
      const std::string_view part = way.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      wanted[at][lowerCase(part)].way |= kStructure;
      const std::string next = joined(at, part);
      if (!isDirectory(next)) {
        reached = false;
        break;
      }
      at = next;
    }
  }
  needed.push_back(at);
  if (!reached) return;
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  wanted[at][lowerCase(name)].change |= events;

  struct stat st {};
  if (links >= kMaxLinks || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  if (length <= 0) return;
  const std::string link(target, static_cast<size_t>(length));
  follow(link.front() == '/' ? link : joined(at, link), events, links + 1, wanted, needed);
}

}  // namespace

LinuxFileWatch::LinuxFileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) initErrno_ = errno;
}

LinuxFileWatch::~LinuxFileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool LinuxFileWatch::watchFile(std::string_view path, WatchFor what, std::string& why) {
  if (fd_ < 0) {
    why = std::string("cannot watch files (inotify): ") + std::strerror(initErrno_);
    return false;
  }
  const uint32_t events = what == WatchFor::Contents ? kContents : kAppearance;
  auto known = std::find_if(targets_.begin(), targets_.end(),
                            [&](const Target& target) { return target.path == path; });
  if (known != targets_.end()) {
    known->events |= events;
  } else {
    struct stat st {};
    targets_.push_back({std::string(path), events, ::stat(std::string(path).c_str(), &st) == 0});
  }
  bool appeared = false;
  return arm(appeared, why);
}

bool LinuxFileWatch::arm(bool& appeared, std::string& why) {
  std::map<std::string, Interests> wanted;
  std::vector<std::string> needed;
  for (const Target& target : targets_) follow(target.path, target.events, 0, wanted, needed);

  std::map<int, std::map<std::string, uint32_t>> names;
  std::map<int, std::map<std::string, uint32_t>> ways;
  for (const auto& [directory, interests] : wanted) {
    uint32_t mask = kSelf | IN_ONLYDIR;
    for (const auto& [name, interest] : interests) mask |= interest.change | interest.way;
    // The whole mask each time: what the directory no longer needs goes.
    int wd = ::inotify_add_watch(fd_, directory.c_str(), mask);
    if (wd < 0) {
      const int error = errno;
      // Gone since it was looked at: the watch of its parent tells of it.
      if (error == ENOENT || error == ENOTDIR) continue;
      // Above the deepest directory that exists, a watch only sees the way
      // change sooner; without it the file is still seen.
      if (std::find(needed.begin(), needed.end(), directory) == needed.end()) continue;
      why = "cannot watch " + directory + ": " + std::strerror(error);
      return false;
    }
    // One directory reached by two paths is one watch: the events add up.
    if (names.contains(wd) || ways.contains(wd)) {
      wd = ::inotify_add_watch(fd_, directory.c_str(), mask | IN_MASK_ADD);
    }
    for (const auto& [name, interest] : interests) {
      if (interest.change != 0) names[wd][name] |= interest.change;
      if (interest.way != 0) ways[wd][name] |= interest.way;
    }
    names[wd];  // a directory watched only for the way has its entry too
  }
  for (const auto& [wd, entries] : names_) {
    if (!names.contains(wd)) ::inotify_rm_watch(fd_, wd);
  }
  names_ = std::move(names);
  ways_ = std::move(ways);

  appeared = false;
  for (Target& target : targets_) {
    struct stat st {};
    const bool present = ::stat(target.path.c_str(), &st) == 0;
    if (present && !target.present) appeared = true;
    target.present = present;
  }
  return true;
}

LinuxFileWatch::Events LinuxFileWatch::readEvents() {
  bool changed = false;
  bool rearm = false;
  bool arrived = false;  // a directory on the way came
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      failure_ = std::string("cannot read the file watch's events: ") + std::strerror(errno);
      return Events::Failed;
    }
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost, and any of them may have been the image's.
        changed = true;
        rearm = true;
        continue;
      }
      if ((event.mask & (IN_IGNORED | kSelf)) != 0) {
        if ((event.mask & IN_IGNORED) != 0) {
          names_.erase(event.wd);
          ways_.erase(event.wd);
        }
        rearm = true;
        continue;
      }
      if (event.len == 0) continue;
      const std::string lower = lowerCase(name);
      if (auto names = names_.find(event.wd); names != names_.end()) {
        auto wanted = names->second.find(lower);
        if (wanted != names->second.end() && (wanted->second & event.mask) != 0) {
          changed = true;
          rearm = true;  // a link may point elsewhere now
        }
      }
      if (auto ways = ways_.find(event.wd); ways != ways_.end()) {
        auto wanted = ways->second.find(lower);
        if (wanted != ways->second.end() && (wanted->second & event.mask) != 0) {
          rearm = true;
          if ((event.mask & kArrival) != 0) arrived = true;
        }
      }
    }
  }
  if (rearm) {
    bool appeared = false;
    std::string why;
    if (!arm(appeared, why)) {
      failure_ = why;
      return Events::Failed;
    }
    // A directory made again, or moved into place, with the file in it.
    const bool present = std::any_of(targets_.begin(), targets_.end(),
                                     [](const Target& target) { return target.present; });
    if (appeared || (arrived && present)) changed = true;
  }
  return changed ? Events::Changed : Events::None;
}

WatchWait LinuxFileWatch::wait(int timeoutMs) {
  if (fd_ < 0) {
    failure_ = std::string("cannot watch files (inotify): ") + std::strerror(initErrno_);
    return WatchWait::Failed;
  }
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
      failure_ = std::string("cannot wait for the file watch: ") + std::strerror(errno);
      result = WatchWait::Failed;
      break;
    }
    if (ready == 0) {
      result = WatchWait::Quiet;
      break;
    }
    const Events events = readEvents();
    if (events == Events::Failed) {
      result = WatchWait::Failed;
      break;
    }
    if (events == Events::Changed) {
      result = WatchWait::Changed;
      break;
    }
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

std::string LinuxFileWatch::timeOfDay() {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  ::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace tavo
