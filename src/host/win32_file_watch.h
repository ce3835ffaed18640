// Watching files on Windows, through ReadDirectoryChangesW on a directory
// above them. Idle, the program sleeps in WaitForMultipleObjects on the
// directory's overlapped read and the stop request's event, so a Ctrl-C
// ends the wait at once.
//
// Principles of operation. A directory the watch holds open cannot be
// removed and made again on Windows while the watch holds it (its name
// stays until the last handle goes), so the watch holds none that a build
// may remove: an image inside the current directory (which the process
// holds anyway, as every Windows process holds its own) is watched from
// there, with its subdirectories; a directory on the way to it removed,
// renamed or made again is seen at any depth, and the file counts as
// changed when it is back. An image elsewhere is watched from the deepest
// directory on its way that exists, which is then held. A file missing at
// the last look and there now counts as changed, as do changes that
// overflowed the system's buffer (ERROR_NOTIFY_ENUM_DIR, or a read that
// returns nothing): the changes it lost may have named the file. Names
// match in any case, as Windows matches them. Links and junctions are not
// followed to their targets.
//
// A COM port is not a file: its name (COMn, \\.\COMn) is looked up among
// the system's DOS device names every second, never opened (opening a
// serial port raises DTR and RTS), and counts as changed when it was
// missing and is there again: an adapter plugged back in.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_watch.h"

namespace tavo {

class Win32FileWatch : public FileWatch {
 public:
  // True when the COM port's DOS device name (L"COM3") is defined now.
  using ComPresent = std::function<bool(const std::wstring& name)>;
  // How often a watched COM port is looked up.
  static constexpr int kComPollMs = 1000;
  // The system's buffer of changes per directory, in bytes.
  static constexpr size_t kChangeBuffer = 64 * 1024;

  // `present` defaults to QueryDosDeviceW; `changeBuffer` is the size of each
  // directory's buffer of changes (a small one overflows sooner).
  explicit Win32FileWatch(ComPresent present = {}, size_t changeBuffer = kChangeBuffer);
  ~Win32FileWatch() override;
  Win32FileWatch(const Win32FileWatch&) = delete;
  Win32FileWatch& operator=(const Win32FileWatch&) = delete;

  // `path` may use "\" or "/".
  bool watchFile(std::string_view path, WatchFor what, std::string& why) override;
  WatchWait wait(int timeoutMs) override;
  std::string failure() const override { return failure_; }
  std::string timeOfDay() override;

  // The COM port's name (COM1 .. COM256) in `path` ("COM3", "\\.\com3"),
  // upper case; empty when the path names no COM port.
  static std::wstring comPortName(std::wstring_view path);

 private:
  struct Target {
    std::wstring path;
    bool contents = false;    // watched for its contents
    bool appearance = false;  // watched for coming back
    bool present = false;     // there at the last set-up (or look-up, for a COM port)
    std::wstring com;         // the COM port's name; empty for a file
  };
  // What the reads that ended say.
  struct Outcome {
    bool changed = false;  // a watched file changed, or changes were lost
    bool rearm = false;    // the way to a file changed, or a directory's watch ended
    bool arrived = false;  // a directory on the way came
  };
  struct Directory;

  // Sets up the directories' watches afresh; false with `why` when the
  // system refuses one that a file cannot do without. `appeared`: a file
  // missing at the last set-up is there now.
  bool arm(bool& appeared, std::string& why);
  // What one finished read of `directory` says; it is read again after.
  void take(Directory& directory, Outcome& outcome);
  // A COM port missing at the last look-up is there now.
  bool comArrived();

  ComPresent present_;
  size_t changeBuffer_;
  std::string failure_;
  std::vector<Target> targets_;
  std::vector<std::unique_ptr<Directory>> directories_;
};

}  // namespace tavo
