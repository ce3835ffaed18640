// Waiting for files to change: the image a build writes again, a serial
// device that comes back. The directory of each watched file is watched, so
// that a file written in place and one renamed over the old are seen alike.
// Waiting blocks in the system until something happens; a stop signal ends
// the wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo {

enum class WatchWait : uint8_t {
  Changed,      // a watched file was written, replaced, created or touched
  Quiet,        // the time given passed without a change
  Interrupted,  // a stop signal came
  Failed,       // the system cannot watch any more (failure() says why)
};

// What counts as a change of a watched file.
enum class WatchFor : uint8_t {
  Contents,    // written (in place, or replaced by a rename), created, touched
  Appearance,  // created, renamed into place or given new rights: a device node that
               // comes back, which writes to an open device must not look like
};

class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // Watches `path` (a POSIX path) from now on, for what `what` names; a
  // name already watched keeps what it was watched for as well. A directory
  // on the way that is missing (removed by a clean build, an adapter's
  // directory that went with it) is waited for from the nearest one that
  // exists, and the file counts as changed when it is back. False, with the
  // reason in `why`, when the system refuses the watch.
  virtual bool watchFile(std::string_view path, WatchFor what, std::string& why) = 0;
  // Waits for a change of any watched file; timeoutMs below 0 waits for good.
  virtual WatchWait wait(int timeoutMs) = 0;
  // Why the last wait Failed.
  virtual std::string failure() const = 0;
  // The local time of day, "HH:MM:SS".
  virtual std::string timeOfDay() = 0;
};

}  // namespace tavo
