// Watching files on Linux, through inotify on their directories. Idle, the
// program sleeps in ppoll with the stop signals let through only there, so a
// Ctrl-C that comes just before the sleep still ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "host/file_watch.h"

namespace tavo {

class PosixFileWatch : public FileWatch {
 public:
  PosixFileWatch();
  ~PosixFileWatch() override;
  PosixFileWatch(const PosixFileWatch&) = delete;
  PosixFileWatch& operator=(const PosixFileWatch&) = delete;

  // Runs whenever a signal other than a stop signal wakes the wait (the
  // host stops the process there on Ctrl-Z); the wait goes on after it.
  void setOnWake(std::function<void()> onWake) { onWake_ = std::move(onWake); }

  bool watchFile(std::string_view path, WatchFor what, std::string& why) override;
  WatchWait wait(int timeoutMs) override;
  std::string timeOfDay() override;

 private:
  // True when the events read name a watched file.
  bool readEvents();

  std::function<void()> onWake_;
  int fd_ = -1;
  // By directory watch: the names (in lower case) and the events that count for each.
  std::map<int, std::map<std::string, uint32_t>> names_;
};

}  // namespace tavo
