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
    RunHooks hooks = lines_.run;
    hooks.imageNamed = [this, &outer = lines_.run.imageNamed](const RunState& named,
                                                              const RunResult& found) {
      if (outer) outer(named, found);
      if (loads_ == 0) startWatching(named, found);
    };
    const RunResult facts = runSequence(host_, lines_.ports(), *run, hooks);
    const int status = facts.status;
    console_.endLoad();
    ++loads_;
    lastDone_ = facts.exit == RunExit::Done;
    // A signal that came as a load failed ends the watch as well.
    const bool interrupted = facts.exit == RunExit::Interrupted || status >= kFirstSignalStatus;
    interrupted_ = interrupted;

    lines_.loadEnded(facts.com, lastDone_);
    // A first run that is not a download keeps its own screen and status.
    if (loads_ == 1 && !watching_) {
      if (lines_.loadResult) lines_.loadResult(facts);
      return status;
    }
    std::string result;
    if (interrupted) {
      result = "interrupted";
    } else if (lastDone_) {
      result = "loaded " + std::to_string(facts.imageSize) + " bytes as " +
               std::string(epromText(facts.epromType)) + " on COM" + std::to_string(facts.com);
    } else if (facts.message.empty()) {
      result = "failed";
    } else {
      // The status line is one row: the message's first line.
      result = facts.message.substr(0, facts.message.find('\n'));
    }
    // Before the status line, which ends the load: a note that the device
    // cannot be watched belongs to this load.
    if (!lastDone_ && !interrupted) watchDevice(facts.com);
    // The result goes out before the line that ends the load, so that a
    // script that sees the line finds the result written.
    if (lines_.loadResult) lines_.loadResult(facts);
    showStatus(result);
    return status;
  }

  // Only a download is watched: help, a command, and a run that ended
  // before it looked for an image (a command line or tavo.set refused, which
  // no change of the image mends) end the watch after the first run. The
  // watch starts before the image is read, so no change of it is missed.
  void startWatching(const RunState& run, const RunResult& facts) {
    if (run.current.command != kDownload || facts.imageName.empty()) return;
    // The name in the status line as the user wrote it, "\" read as "/".
    image_ = facts.imageName;
    for (char& c : image_) {
      if (c == '\\') c = '/';
    }
    std::string why;
    if (!watch_.watchFile(facts.imagePath, WatchFor::Contents, why)) {
      host_.note(why + "; the watch ends after this load");
      watchRefused_ = true;
      return;
    }
    watching_ = true;
  }

  void watchDevice(int com) {
    if (com == 0 || !lines_.devicePath) return;
    const std::string device = lines_.devicePath(com);
    std::string why;
    if (!device.empty() && !watch_.watchFile(device, WatchFor::Appearance, why)) host_.note(why);
  }

  // The image's name and the result come from outside (a command line, tavo.set, a
  // file's message): escaped as the notes are, so that they cannot act on the terminal.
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
