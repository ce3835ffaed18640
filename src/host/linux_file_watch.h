// Watching files on Linux, through inotify on their directories. Idle, the
// program sleeps in ppoll with the stop signals let through only there, so a
// Ctrl-C that comes just before the sleep still ends it.
//
// Principles of operation. Each watched path is followed as the system
// would follow it: every directory on the way is watched for the next name
// (so a directory removed, renamed or made again is seen at any depth), the
// deepest one that exists for the file itself, and a symbolic link in the
// last name leads on to its target's directory as well. After any event
// that names what is watched, and after a directory's own watch ends, the
// watches are set up afresh from the paths, so a link given a new target or
// a directory made again is followed at once. A file that was missing at
// the last set-up and is there now counts as changed, as does a queue that
// overflowed (the events it lost may have named the file).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_watch.h"

namespace tavo {

class LinuxFileWatch : public FileWatch {
 public:
  LinuxFileWatch();
  ~LinuxFileWatch() override;
  LinuxFileWatch(const LinuxFileWatch&) = delete;
  LinuxFileWatch& operator=(const LinuxFileWatch&) = delete;

  // Runs whenever a signal other than a stop signal wakes the wait (the
  // host stops the process there on Ctrl-Z); the wait goes on after it.
  void setOnWake(std::function<void()> onWake) { onWake_ = std::move(onWake); }

  bool watchFile(std::string_view path, WatchFor what, std::string& why) override;
  WatchWait wait(int timeoutMs) override;
  std::string failure() const override { return failure_; }
  std::string timeOfDay() override;

 private:
  enum class Events : uint8_t { None, Changed, Failed };
  struct Target {
    std::string path;
    uint32_t events = 0;
    bool present = false;  // there at the last set-up
  };
  // Reads what is queued; Failed with failure_ set when the reading fails.
  Events readEvents();
  // Sets up the watches for every target afresh; false with `why` when the
  // system refuses one that the watch cannot do without. `appeared`: a
  // target missing at the last set-up is there now.
  bool arm(bool& appeared, std::string& why);

  std::function<void()> onWake_;
  int fd_ = -1;
  int initErrno_ = 0;  // why inotify could not be had, as it said then
  std::string failure_;
  std::vector<Target> targets_;
  // By watch descriptor: the names (in lower case) and the events that make
  // a watched file changed...
  std::map<int, std::map<std::string, uint32_t>> names_;
  // ... and the names of directories on the way, with the events that
  // change the way (the watches are set up afresh).
  std::map<int, std::map<std::string, uint32_t>> ways_;
};

}  // namespace tavo
