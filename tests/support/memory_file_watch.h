// File watching in memory, for tests: each wait takes the next step of a
// script, which may change the test's files first; with the script used up,
// a wait is a Ctrl-C. A change the test makes while the program works
// (changed()) is seen only where the file is watched by then, as the system
// would see it: the next wait reports it.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/file_watch.h"

namespace tavo {

class MemoryFileWatch : public FileWatch {
 public:
  struct Step {
    WatchWait result = WatchWait::Changed;
    std::function<void()> before;  // what happens to the files meanwhile
  };

  // --- set up by the test
  std::deque<Step> script;
  bool refuseWatch = false;
  std::string failureText = "the watch broke";  // failure() after a Failed step

  // --- seen by the test
  std::vector<std::string> watched;  // every path given, in order, with " (appearance)"
                                     // for a watch of a device node's return
  std::vector<int> timeouts;         // the timeout of every wait, in order

  // A watched file changed now (during a load, say) and was then left
  // alone; an unwatched one is seen by no one.
  void changed(std::string_view path) {
    for (const std::string& name : watched) {
      if (name == path) {
        // The change, then the file left alone for the settle time.
        script.push_front({WatchWait::Quiet, {}});
        script.push_front({WatchWait::Changed, {}});
        return;
      }
    }
  }

  bool watchFile(std::string_view path, WatchFor what, std::string& why) override {
    if (refuseWatch) {
      why = "cannot watch " + std::string(path);
      return false;
    }
    watched.push_back(std::string(path) + (what == WatchFor::Appearance ? " (appearance)" : ""));
    return true;
  }
  WatchWait wait(int timeoutMs) override {
    timeouts.push_back(timeoutMs);
    if (script.empty()) return WatchWait::Interrupted;
    Step step = std::move(script.front());
    script.pop_front();
    if (step.before) step.before();
    return step.result;
  }
  std::string failure() const override { return failureText; }
  std::string timeOfDay() override { return "12:00:00"; }
};

}  // namespace tavo
