// The watch loop on the in-memory host, a scripted file watch and the
// simulator on virtual time: which changes start a load, what each load
// shows, when the watch ends and with which status.
#include "run/watch_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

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
  std::string devicePath;  // what COM2 is wired to, for the watch

  int run(const std::string& tail) {
    host.tail = tail;
    WatchLines lines;
    lines.ports = [this]() -> PortIo& { return *com2.ports; };
    lines.loadEnded = [this](int com, bool completed) { loadsEnded.emplace_back(com, completed); };
    lines.devicePath = [this](int) { return devicePath; };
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

TEST(WatchRun, AnImageInADirectoryIsWatchedThereAndARefusalEndsTheWatch) {
  WatchFixture f;
  f.host.files["roms\\MON.bin"].bytes.assign(100, 0x11);
  f.watch.refuseWatch = true;
  EXPECT_EQ(f.run(" roms\\MON /2716 /2"), 0);  // the first load completed
  EXPECT_EQ(f.host.loadsBegun, 1);
  EXPECT_TRUE(f.watch.timeouts.empty());
  ASSERT_FALSE(f.host.notes.empty());
  EXPECT_EQ(f.host.notes.back(), "cannot watch roms/MON.bin");
}

}  // namespace
}  // namespace tavo
