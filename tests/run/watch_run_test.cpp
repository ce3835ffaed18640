// The watch loop on the in-memory host, a scripted file watch and the
// simulator on virtual time: which changes start a load, what each load
// shows, when the watch ends and with which status.
#include "run/watch_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run/simulator_on_com2.h"
#include "support/download_checks.h"
#include "support/memory_file_watch.h"

namespace tavo {
namespace {

using testing::Json;

// The in-memory host as a transcript console: every load's status line is kept.
class WatchHost : public MemoryHost, public WatchConsole {
 public:
  std::vector<std::string> lines;
  int loadsBegun = 0;

  bool liveScreen() const override { return false; }
  void beginLoad() override {
    ++loadsBegun;
    screen = TextScreen{};
  }
  std::vector<std::string> endLoad() override { return screen.writtenRows(); }
  void statusLine(std::string_view text) override { lines.emplace_back(text); }
};

struct WatchFixture {
  WatchHost host;
  MemoryFileWatch watch;
  SimulatorOnCom2 com2{host};
  std::vector<std::pair<int, bool>> loadsEnded;
  std::string devicePath;                                  // what COM2 is wired to, for the watch
  std::function<std::string(std::string_view)> foundPath;  // the lookup's answer, when set
  std::vector<RunResult> results;                          // each load's, as handed over
  std::vector<size_t> linesAtResult;                       // status lines out by then

  int run(const std::string& tail) {
    host.tail = tail;
    WatchLines lines;
    lines.ports = [this]() -> PortIo& { return *com2.ports; };
    lines.loadEnded = [this](int com, bool completed) { loadsEnded.emplace_back(com, completed); };
    lines.devicePath = [this](int) { return devicePath; };
    lines.run.foundPath = foundPath;
    lines.loadResult = [this](const RunResult& result) {
      results.push_back(result);
      linesAtResult.push_back(host.lines.size());
    };
    const int status = watchRun(host, host, watch, lines);
    com2.ports->finish();
    return status;
  }
  Json report() const { return com2.report(); }
  void image(std::vector<uint8_t> bytes) { host.files["ROM27.bin"].bytes = std::move(bytes); }
};

TEST(WatchRun, EachSettledChangeIsOneLoadOfTheImageAsItThenStands) {
  WatchFixture f;
  f.image(std::vector<uint8_t>(1000, 0x11));
  // A change, then two more inside the settle time, then quiet: one load.
  f.watch.script = {
      {WatchWait::Changed, [&f] { f.image(std::vector<uint8_t>(900, 0x22)); }},
      {WatchWait::Changed, [&f] { f.image(std::vector<uint8_t>(800, 0x33)); }},
      {WatchWait::Changed, [&f] { f.image(std::vector<uint8_t>(700, 0x44)); }},
      {WatchWait::Quiet, {}},
  };
  EXPECT_EQ(f.run(" ROM27 /2716 /2"), 0);
  EXPECT_EQ(f.host.loadsBegun, 2);
  EXPECT_EQ(f.host.lines, (std::vector<std::string>{
                              "12:00:00 load 1 ROM27.bin: loaded 1000 bytes as 2716 on COM2",
                              "12:00:00 load 2 ROM27.bin: loaded 700 bytes as 2716 on COM2",
                          }));
  // Idle for good, then the settle time after each change.
  EXPECT_EQ(f.watch.timeouts, (std::vector<int>{-1, kSettleMs, kSettleMs, kSettleMs, -1}));
  EXPECT_EQ(f.watch.watched, (std::vector<std::string>{"ROM27.bin"}));
  const Json report = f.report();
  EXPECT_EQ(testing::downloadsIn(report), 2u);
  EXPECT_EQ(report["memory"].string.substr(0, 4), "4444");
  EXPECT_EQ(f.loadsEnded, (std::vector<std::pair<int, bool>>{{2, true}, {2, true}}));
}

TEST(WatchRun, TheExitStatusAfterCtrlCSaysWhetherTheLastLoadCompleted) {
  struct Case {
    const char* name;
    size_t lastImage;  // bytes of the image at the second load; 0: no second load
    int status;
  };
  const Case cases[] = {
      {"after a completed first load", 0, 0},
      {"after a completed second load", 500, 0},
      {"after a second load too long for the type", 3000, 1},  // 128 + signal on the POSIX host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchFixture f;
    f.image(std::vector<uint8_t>(1000, 0x11));
    if (c.lastImage > 0) {
      const size_t size = c.lastImage;
      f.watch.script = {{WatchWait::Changed, [&f, size] { f.image(std::vector<uint8_t>(size)); }},
                        {WatchWait::Quiet, {}}};
    }
    EXPECT_EQ(f.run(" ROM27 /2716 /2"), c.status);
    EXPECT_EQ(f.host.exit, c.status == 0 ? RunExit::Done : RunExit::Interrupted);
  }
}

TEST(WatchRun, AFailedLoadSaysWhyAndWatchesTheDeviceForItsReturn) {
  WatchFixture f;
  f.devicePath = "/dev/ttyUSB0";
  f.image(std::vector<uint8_t>(3000, 0x11));  // too long for a 2716
  f.watch.script = {{WatchWait::Changed, [&f] { f.image(std::vector<uint8_t>(100, 0x55)); }},
                    {WatchWait::Quiet, {}}};
  EXPECT_EQ(f.run(" ROM27 /2716 /2"), 0);
  EXPECT_EQ(f.host.lines,
            (std::vector<std::string>{
                "12:00:00 load 1 ROM27.bin: Error: file too long for defined type of eprom",
                "12:00:00 load 2 ROM27.bin: loaded 100 bytes as 2716 on COM2",
            }));
  EXPECT_EQ(f.watch.watched, (std::vector<std::string>{"ROM27.bin", "/dev/ttyUSB0 (appearance)"}));
  EXPECT_EQ(f.loadsEnded, (std::vector<std::pair<int, bool>>{{2, false}, {2, true}}));
  EXPECT_EQ(testing::downloadsIn(f.report()), 1u);
}

// Each load's line says what its result says: the message the run gave, its
// first line, or "failed" where it gave none; the result is handed over just
// before the line, so that whoever sees the line finds the result written.
TEST(WatchRun, EachLoadsLineAndFactsComeFromItsResult) {
  WatchFixture f;
  f.image(std::vector<uint8_t>(3000, 0x11));  // too long for a 2716
  const auto change = [&f](std::function<void()> step) {
    return std::vector<MemoryFileWatch::Step>{{WatchWait::Changed, std::move(step)},
                                              {WatchWait::Quiet, {}}};
  };
  for (auto& steps : {change([&f] { f.image(std::vector<uint8_t>(100, 0x55)); }),
                      change([&f] { f.host.files.erase("ROM27.bin"); }),
                      change([&f] { f.image({}); }), change([&f] {
                        f.image(std::vector<uint8_t>(200, 0x66));
                        f.host.faults.failRead.insert("ROM27.bin");
                      })}) {
    f.watch.script.insert(f.watch.script.end(), steps.begin(), steps.end());
  }
  f.run(" ROM27 /2716 /2");
  EXPECT_EQ(f.host.lines,
            (std::vector<std::string>{
                "12:00:00 load 1 ROM27.bin: Error: file too long for defined type of eprom",
                "12:00:00 load 2 ROM27.bin: loaded 100 bytes as 2716 on COM2",
                "12:00:00 load 3 ROM27.bin: Error reading binary file: file does not exist",
                "12:00:00 load 4 ROM27.bin: failed",
                "12:00:00 load 5 ROM27.bin: Error reading file",
            }));
  ASSERT_EQ(f.results.size(), 5u);
  EXPECT_EQ(f.linesAtResult, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.results[0].error, ErrorCode::FileTooLong);
  EXPECT_TRUE(f.results[1].completed);
  EXPECT_EQ(f.results[1].imageSize, 100u);
  EXPECT_FALSE(f.results[2].error.has_value());
  EXPECT_EQ(f.results[3].message, "");
  EXPECT_EQ(f.results[4].imageSize, 200u);
  for (const RunResult& result : f.results) EXPECT_EQ(result.com, 2);
}

TEST(WatchRun, AnImageNameCannotActOnTheTerminalThroughTheStatusLine) {
  WatchFixture f;
  f.host.files["ROM\x1b[2J\x9b.bin"].bytes = std::vector<uint8_t>(1000, 0x11);
  EXPECT_EQ(f.run(" ROM\x1b[2J\x9b /2716 /2"), 0);
  EXPECT_EQ(f.host.lines,
            (std::vector<std::string>{
                "12:00:00 load 1 ROM\\e[2J\\x9b.bin: loaded 1000 bytes as 2716 on COM2"}));
}

TEST(WatchRun, OnlyADownloadIsWatched) {
  struct Case {
    const char* tail;
    RunExit exit;
  };
  const Case cases[] = {
      {" /?", RunExit::Done},                   // help
      {" /R", RunExit::Done},                   // a stand-alone command
      {" ROM27 /2716 /2 /R", RunExit::Failed},  // a command after a file name
      {" /2716 /2 /x", RunExit::Failed},        // an option that matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    WatchFixture f;
    f.image(std::vector<uint8_t>(1000, 0x11));
    f.host.files["tavo.set"].bytes = testing::savedSettings(0x2F0, "ROM27.bin", 1);
    f.run(c.tail);
    EXPECT_EQ(f.host.exit, c.exit);
    EXPECT_EQ(f.host.loadsBegun, 1);
    EXPECT_TRUE(f.watch.timeouts.empty());
    EXPECT_TRUE(f.watch.watched.empty());
    EXPECT_TRUE(f.host.lines.empty());  // the run's own screen stands
  }
}

TEST(WatchRun, AnImageInADirectoryIsWatchedThereAndARefusalEndsTheWatchAsFailed) {
  WatchFixture f;
  f.host.files["roms\\MON.bin"].bytes.assign(100, 0x11);
  f.watch.refuseWatch = true;
  // The image is in the emulator, but no later build would be: not a success.
  EXPECT_EQ(f.run(" roms\\MON /2716 /2"), 1);
  EXPECT_EQ(f.host.exit, RunExit::Failed);
  EXPECT_EQ(f.host.loadsBegun, 1);
  EXPECT_TRUE(f.watch.timeouts.empty());
  ASSERT_FALSE(f.host.notes.empty());
  EXPECT_EQ(f.host.notes.back(), "cannot watch roms/MON.bin; the watch ends after this load");
  EXPECT_EQ(testing::downloadsIn(f.report()), 1u);
}

// The file's path is the one the lookup found, whatever case was typed.
TEST(WatchRun, TheImageIsWatchedWhereTheLookupFoundIt) {
  WatchFixture f;
  f.host.files["roms\\rom27.bin"].bytes.assign(100, 0x11);
  std::vector<std::string> asked;
  f.foundPath = [&asked](std::string_view name) {
    asked.emplace_back(name);
    return std::string("roms/rom27.bin");
  };
  EXPECT_EQ(f.run(" ROMS\\ROM27 /2716 /2"), 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"ROMS\\ROM27.bin"}));
  EXPECT_EQ(f.watch.watched, (std::vector<std::string>{"roms/rom27.bin"}));
  // The status line names the image as the run does.
  ASSERT_EQ(f.host.lines.size(), 1u);
  EXPECT_EQ(f.host.lines[0], "12:00:00 load 1 ROMS/ROM27.bin: loaded 100 bytes as 2716 on COM2");
}

// A build that writes the image while the first load sends it: the watch
// is there before the first look at the image, so the change is loaded.
TEST(WatchRun, AChangeDuringTheFirstLoadStartsTheSecond) {
  WatchFixture f;
  f.image(std::vector<uint8_t>(1000, 0x11));
  std::vector<std::string> order;
  f.host.onOpen = [&](const std::string& name) {
    if (name == "ROM27.bin") order.push_back(f.watch.watched.empty() ? "unwatched" : "watched");
  };
  bool written = false;
  f.host.onWait = [&, clockWait = f.host.onWait](uint32_t us) {
    clockWait(us);
    if (written || f.host.loadsBegun != 1) return;
    written = true;  // on the wire, the build writes meanwhile
    f.image(std::vector<uint8_t>(600, 0x66));
    f.watch.changed("ROM27.bin");
  };
  EXPECT_EQ(f.run(" ROM27 /2716 /2"), 0);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "watched");
  EXPECT_TRUE(written);
  EXPECT_EQ(f.host.loadsBegun, 2);
  EXPECT_EQ(f.host.lines, (std::vector<std::string>{
                              "12:00:00 load 1 ROM27.bin: loaded 1000 bytes as 2716 on COM2",
                              "12:00:00 load 2 ROM27.bin: loaded 600 bytes as 2716 on COM2",
                          }));
  EXPECT_EQ(f.report()["memory"].string.substr(0, 4), "6666");
}

TEST(WatchRun, AWatchThatBreaksSaysWhyAndEndsAsFailed) {
  WatchFixture f;
  f.image(std::vector<uint8_t>(1000, 0x11));
  f.watch.failureText = "cannot read the file watch's events: Input/output error";
  f.watch.script = {{WatchWait::Failed, {}}};
  EXPECT_EQ(f.run(" ROM27 /2716 /2"), 1);
  EXPECT_EQ(f.host.exit, RunExit::Failed);
  ASSERT_FALSE(f.host.notes.empty());
  EXPECT_EQ(f.host.notes.back(),
            "the image can no longer be watched: cannot read the file watch's events: "
            "Input/output error");
}

}  // namespace
}  // namespace tavo
