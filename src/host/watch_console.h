// The console of a watch, which loads the image again each time it changes.
// On a live terminal every load draws its box over the last one, with a
// status line below it; in a transcript every load is one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo {

class WatchConsole {
 public:
  virtual ~WatchConsole() = default;
  // True when the screen is drawn on a terminal as it changes.
  virtual bool liveScreen() const = 0;
  // Before a load: the rows the last load drew are blank again and the
  // cursor stands at the top left, where the run began.
  virtual void beginLoad() = 0;
  // After a load: every row the load wrote, code page 437 bytes, trailing
  // spaces removed.
  virtual std::vector<std::string> endLoad() = 0;
  // Live: the status line, on the row below the load's last one; it ends the
  // load, whose notes come with it. In a transcript: the load's line, at
  // once, in place of the load's screen (a run that is not watched keeps its
  // screen as a single run does).
  virtual void statusLine(std::string_view text) = 0;
};

}  // namespace tavo
