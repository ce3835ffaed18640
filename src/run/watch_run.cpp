#include "run/watch_run.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/status_box.h"
#include "host/note_text.h"
#include "run/run_sequence.h"
#include "run/run_state.h"

namespace tavo {

namespace {

constexpr int kFirstSignalStatus = 128;  // 128 + signal: the run was stopped
constexpr size_t kStatusWidth = 79;      // a box row's width
constexpr size_t kRowWidth = 80;         // the screen's columns

// The image as the file system names it: DOS separates directories with "\".
std::string imagePath(const SettingsRecord& record) {
  std::string path(record.fileName.begin(),
                   record.fileName.begin() + static_cast<long>(fileNameLength(record)));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

int comNumber(PortField port) {
  const uint8_t digit = portDigit(port);
  return digit >= '1' && digit <= '4' ? digit - '0' : 0;
}

bool plainText(std::string_view row) {
  for (char c : row) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The first row of plain text the load wrote: the message of a failure (the
// boxes are drawn with line characters above 0x7F). A message printed where
// a box left the cursor, at its last column, begins on the box's row.
std::string messageOf(const std::vector<std::string>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].empty() || !plainText(rows[i])) continue;
    std::string start;
    if (i > 0 && rows[i - 1].size() == kRowWidth) {
      const std::string& above = rows[i - 1];
      size_t from = above.size();
      while (from > 0 && static_cast<unsigned char>(above[from - 1]) < 0x80) --from;
      start = above.substr(from);
    }
    return start + rows[i];
  }
  return "failed";
}

class Watch {
 public:
  Watch(HostServices& host, WatchConsole& console, FileWatch& watch, const WatchLines& lines)
      : host_(host), console_(console), watch_(watch), lines_(lines) {}

  int loop() {
    for (;;) {
      const int status = load();
      if (interrupted_) return status;
      if (watchRefused_) return host_.endRun(RunExit::Failed);
      if (!watching_) return status;
      switch (waitForChange()) {
        case WatchWait::Changed:
        case WatchWait::Quiet:
          break;
        case WatchWait::Interrupted:
          return host_.endRun(lastDone_ ? RunExit::Done : RunExit::Interrupted);
        case WatchWait::Failed:
          host_.note("the image can no longer be watched: " + watch_.failure());
          return host_.endRun(RunExit::Failed);
      }
    }
  }

 private:
  int load() {
    console_.beginLoad();
    auto run = std::make_unique_for_overwrite<RunState>();
    const int status = runSequence(host_, lines_.ports(), *run, [this](const RunState& named) {
      if (loads_ == 0) startWatching(named);
    });
    const std::vector<std::string> rows = console_.endLoad();
    ++loads_;
    lastDone_ = run->exit == RunExit::Done;
    // A signal that came as a load failed ends the watch as well.
    const bool interrupted = run->exit == RunExit::Interrupted || status >= kFirstSignalStatus;
    interrupted_ = interrupted;

    lines_.loadEnded(comNumber(run->current.port), lastDone_);
    // A first run that is not a download keeps its own screen and status.
    if (loads_ == 1 && !watching_) return status;
    std::string result;
    if (interrupted) {
      result = "interrupted";
    } else if (lastDone_) {
      result = "loaded " + std::to_string(run->extent.imageSize) + " bytes as " +
               std::string(epromText(run->current.epromType)) + " on COM" +
               static_cast<char>(portDigit(run->current.port));
    } else {
      result = messageOf(rows);
    }
    // Before the status line, which ends the load: a note that the device
    // cannot be watched belongs to this load.
    if (!lastDone_ && !interrupted) watchDevice(*run);
    showStatus(result);
    return status;
  }

  // Only a download is watched: help, a command, and a run that ended
  // before it looked for an image (a command line or tavo.set refused, which
  // no change of the image mends) end the watch after the first run. The
  // watch starts before the image is read, so no change of it is missed.
  void startWatching(const RunState& run) {
    if (run.current.command != kDownload || fileNameLength(run.current) == 0) return;
    image_ = imagePath(run.current);
    const std::string name(
        run.current.fileName.begin(),
        run.current.fileName.begin() + static_cast<long>(fileNameLength(run.current)));
    const std::string found = lines_.foundPath ? lines_.foundPath(name) : image_;
    std::string why;
    if (!watch_.watchFile(found, WatchFor::Contents, why)) {
      host_.note(why + "; the watch ends after this load");
      watchRefused_ = true;
      return;
    }
    watching_ = true;
  }

  void watchDevice(const RunState& run) {
    const int com = comNumber(run.current.port);
    if (com == 0 || !lines_.devicePath) return;
    const std::string device = lines_.devicePath(com);
    std::string why;
    if (!device.empty() && !watch_.watchFile(device, WatchFor::Appearance, why)) host_.note(why);
  }

  // The image's name and the result come from outside (a command line, tavo.set, the
  // screen's rows): escaped as the notes are, so that they cannot act on the terminal.
  void showStatus(const std::string& result) {
    const std::string count = "load " + std::to_string(loads_);
    const std::string time = watch_.timeOfDay();
    const std::string image = escapeControls(image_);
    const std::string said = escapeControls(result);
    if (!console_.liveScreen()) {
      console_.statusLine(time + " " + count + " " + image + ": " + said);
      return;
    }
    std::string line = "Watching " + image + " | " + count + " at " + time + ": " + said;
    if (line.size() > kStatusWidth) {
      // Cut at a character's first byte, never inside one.
      size_t end = kStatusWidth;
      while (end > 0 && (static_cast<uint8_t>(line[end]) & 0xC0) == 0x80) --end;
      line.resize(end);
    }
    console_.statusLine(line);
  }

  // Blocks until a watched file changed and was then left alone for the
  // settle time.
  WatchWait waitForChange() {
    WatchWait first = watch_.wait(-1);
    if (first != WatchWait::Changed) return first;
    for (;;) {
      const WatchWait next = watch_.wait(kSettleMs);
      if (next == WatchWait::Quiet) return WatchWait::Changed;
      if (next != WatchWait::Changed) return next;
    }
  }

  HostServices& host_;
  WatchConsole& console_;
  FileWatch& watch_;
  const WatchLines& lines_;
  std::string image_;
  int loads_ = 0;
  bool lastDone_ = false;
  bool watching_ = false;
  bool watchRefused_ = false;  // the image was named but cannot be watched
  bool interrupted_ = false;
};

}  // namespace

int watchRun(HostServices& host, WatchConsole& console, FileWatch& watch, const WatchLines& lines) {
  return Watch(host, console, watch, lines).loop();
}

}  // namespace tavo
