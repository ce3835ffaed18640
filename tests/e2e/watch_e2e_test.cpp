// tavo --watch, the real binary against the simulator (and a
// pseudo-terminal for a line that goes away), in a scratch directory. The
// test changes the image as builds do and reads the one line a load that
// the transcript gives; the simulator stays on the line for the whole watch,
// so its report holds every load's frames and the memory after the last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/far_end.h"
#include "support/download_checks.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What any load here may take at most, a loaded machine included.
constexpr auto kLoadLimit = std::chrono::seconds(30);
constexpr size_t k2716 = 2048;
const char kLoaded2716[] = "loaded 1500 bytes as 2716 on COM2";

class Watch {
 public:
  explicit Watch(std::map<std::string, std::string> env, const std::string& com2 = "")
      : env_(std::move(env)) {
    if (!com2.empty()) env_["TAVO_COM2"] = com2;
  }
  ~Watch() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void start(const ScratchDir& dir, const std::vector<std::string>& args) {
    dir_ = &dir;
    std::vector<std::string> all = {"--watch"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = startTavo(TAVO_BINARY, dir.path(), all, env_, outPath(), errPath());
  }

  // Waits until the transcript holds `count` lines; false after the limit.
  bool waitForLines(size_t count) {
    const auto until = Clock::now() + kLoadLimit;
    while (Clock::now() < until) {
      if (lines().size() >= count) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = dir_->readText(".watch-out");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }
  std::string err() const { return dir_->readText(".watch-err"); }

  // Ctrl-C, and the exit status.
  int interrupt() {
    kill(pid_, SIGINT);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return exitStatusOf(wstatus);
  }

 private:
  std::string outPath() const { return (dir_->path() / ".watch-out").string(); }
  std::string errPath() const { return (dir_->path() / ".watch-err").string(); }

  std::map<std::string, std::string> env_;
  const ScratchDir* dir_ = nullptr;
  pid_t pid_ = -1;
};

// "HH:MM:SS load N ROM27.bin: RESULT" without the time.
std::string withoutTime(const std::string& line) {
  return line.size() > 9 ? line.substr(9) : line;
}

void writeInPlace(const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
  const int fd = open((dir.path() / "ROM27.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// As a linker does: a new file beside the old one, renamed over it.
void replaceByRename(const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
  dir.write("ROM27.new", bytes);
  fs::rename(dir.path() / "ROM27.new", dir.path() / "ROM27.bin");
}

bool memoryHolds(const Json& report, const std::vector<uint8_t>& image) {
  const auto memory = fromHex(report["memory"].string);
  return memory.size() == 131072u && std::equal(image.begin(), image.end(), memory.begin());
}

TEST(Watch, LoadsAgainWhenTheImageIsRewrittenInPlaceOrReplacedByRename) {
  SimRun sim(2);
  const auto first = patternedImage(1500, 1);
  const auto second = patternedImage(1500, 2);
  const auto third = patternedImage(1500, 3);
  sim.dir.write("ROM27.bin", first);
  Watch watch(sim.env);
  watch.start(sim.dir, {"ROM27", "/2716", "/2"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.err();
  writeInPlace(sim.dir, second);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.err();
  replaceByRename(sim.dir, third);
  ASSERT_TRUE(watch.waitForLines(3)) << watch.err();
  EXPECT_EQ(watch.interrupt(), 0);

  const std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(withoutTime(lines[i]),
              "load " + std::to_string(i + 1) + " ROM27.bin: " + kLoaded2716);
  }
  const Json report = sim.report();
  EXPECT_EQ(downloadsIn(report), 3u);
  EXPECT_TRUE(memoryHolds(report, third));
  EXPECT_EQ(report["target"].string, "running");
  EXPECT_EQ(sim.dir.read("tavo.set"), savedSettings(0x2F0, "ROM27.bin", 1));
}

TEST(Watch, AnImageWrittenInTwoHalvesIsLoadedOnceWhole) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(1500, 1));
  Watch watch(sim.env);
  watch.start(sim.dir, {"ROM27", "/2716", "/2"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.err();

  const auto whole = patternedImage(1500, 4);
  const int fd = open((sim.dir.path() / "ROM27.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, whole.data(), 700), 700);
  std::this_thread::sleep_for(milliseconds(50));  // well within the settle time
  ASSERT_EQ(write(fd, whole.data() + 700, 800), 800);
  close(fd);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.err();
  // Time enough for a second load, were one coming.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(watch.interrupt(), 0);

  const std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(withoutTime(lines[1]), std::string("load 2 ROM27.bin: ") + kLoaded2716);
  const Json report = sim.report();
  EXPECT_EQ(downloadsIn(report), 2u);
  EXPECT_TRUE(memoryHolds(report, whole));
}

// The simulator stays on the line through a failed load however it is
// wired: alone, or behind a DSR taken from DTR.
class WatchOnTheSimulator : public ::testing::TestWithParam<const char*> {};

TEST_P(WatchOnTheSimulator, AnImageTooLongForTheTypeIsReportedAndTheWatchGoesOn) {
  SimRun sim(2);
  const auto fits = patternedImage(1500, 5);
  sim.dir.write("ROM27.bin", patternedImage(1500, 1));
  Watch watch(sim.env, "sim:" + sim.reportPath + GetParam());
  watch.start(sim.dir, {"ROM27", "/2716", "/2"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.err();
  writeInPlace(sim.dir, patternedImage(k2716 + 1, 6));
  ASSERT_TRUE(watch.waitForLines(2)) << watch.err();
  // The note on standard error comes with its load, not at the watch's end.
  EXPECT_NE(watch.err().find("the image holds 2049 bytes; a 2716 holds 2048"), std::string::npos)
      << watch.err();
  writeInPlace(sim.dir, fits);
  ASSERT_TRUE(watch.waitForLines(3)) << watch.err();
  EXPECT_EQ(watch.interrupt(), 0);

  const std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(withoutTime(lines[1]),
            "load 2 ROM27.bin: Error: file too long for defined type of eprom");
  EXPECT_EQ(withoutTime(lines[2]), std::string("load 3 ROM27.bin: ") + kLoaded2716);
  EXPECT_NE(watch.err().find("the image holds 2049 bytes; a 2716 holds 2048"), std::string::npos)
      << watch.err();
  const Json report = sim.report();
  EXPECT_EQ(downloadsIn(report), 2u);  // nothing was sent for the long one
  EXPECT_TRUE(memoryHolds(report, fits));
}

INSTANTIATE_TEST_SUITE_P(Wirings, WatchOnTheSimulator, ::testing::Values("", ",dsr=dtr"));

TEST(Watch, CtrlCWhileWaitingAfterAFailedLoadSaysItDidNotComplete) {
  SimRun sim(2);
  Watch watch(sim.env);
  // The build has not written the image yet.
  watch.start(sim.dir, {"ROM27", "/2716", "/2"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.err();
  EXPECT_EQ(withoutTime(watch.lines()[0]),
            "load 1 ROM27.bin: Error reading binary file: file does not exist");
  // It appears: the watch loads it.
  const auto image = patternedImage(1500, 7);
  replaceByRename(sim.dir, image);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.err();
  EXPECT_EQ(withoutTime(watch.lines()[1]), std::string("load 2 ROM27.bin: ") + kLoaded2716);
  writeInPlace(sim.dir, {});  // an empty image is no load
  ASSERT_TRUE(watch.waitForLines(3)) << watch.err();
  EXPECT_EQ(watch.interrupt(), 130);
  EXPECT_EQ(withoutTime(watch.lines()[2]), "load 3 ROM27.bin: failed");
  EXPECT_TRUE(memoryHolds(sim.report(), image));
}

TEST(Watch, CtrlCDuringALoadEndsTheWatchAsInterrupted) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(32768, 8));  // about 3 s on the line
  sim.dir.write("tavo.set", rom27Settings());
  Watch watch(sim.env);
  watch.start(sim.dir, {"ROM27", "/27256", "/2"});
  // Well inside the load: the box is up and blocks are going out.
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(watch.interrupt(), 130);
  const std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(withoutTime(lines[0]), "load 1 ROM27.bin: interrupted");
  EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings());  // an interrupted load keeps the old
}

// A pseudo-terminal as the adapter; the test reads its far end and closes it
// part way through a load, as a pulled USB plug does.
TEST(Watch, ALineUnpluggedDuringALoadIsLoadedAgainWhenItComesBack) {
  ScratchDir dir;
  auto env = quietPorts(dir);
  const fs::path adapter = dir.path() / "adapter";
  std::atomic<bool> unplugged{false};
  auto first = std::make_unique<FarEnd>();
  ASSERT_TRUE(first->ok());
  first->startReading([&](size_t total) {
    if (total >= 600 && !unplugged.exchange(true)) first->closeMaster();  // inside the first block
  });
  fs::create_symlink(first->slave(), adapter);
  dir.write("ROM27.bin", patternedImage(1500, 9));
  Watch watch(env, adapter.string() + ",dsr=dtr");
  watch.start(dir, {"ROM27", "/2716", "/2"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.err();
  EXPECT_TRUE(unplugged);
  EXPECT_EQ(withoutTime(watch.lines()[0]),
            "load 1 ROM27.bin: Error: emulator not connected to defined serial port");
  EXPECT_FALSE(dir.exists("tavo.set"));

  // Plugged in again: a new device node where the old one was.
  FarEnd second;
  ASSERT_TRUE(second.ok());
  second.startReading();
  fs::create_symlink(second.slave(), dir.path() / "adapter.new");
  fs::rename(dir.path() / "adapter.new", adapter);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.err();
  EXPECT_EQ(withoutTime(watch.lines()[1]), std::string("load 2 ROM27.bin: ") + kLoaded2716);
  EXPECT_EQ(watch.interrupt(), 0);
  // The pairs of the download and two 1,030-byte blocks, each of 1,024 data bytes.
  EXPECT_GE(second.count(), 2u * 1030u);
  EXPECT_EQ(dir.read("tavo.set"), savedSettings(0x2F0, "ROM27.bin", 1));
}

// A build that writes the image while the first load is on the line: the
// watch is there before the image is first read, so the change is loaded.
TEST(Watch, AChangeDuringTheFirstLoadIsLoadedAfterIt) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(32768, 10));  // about 3 s on the line
  Watch watch(sim.env);
  watch.start(sim.dir, {"ROM27", "/27256", "/2"});
  std::this_thread::sleep_for(milliseconds(1200));  // well inside the first load
  const auto rebuilt = patternedImage(32768, 11);
  writeInPlace(sim.dir, rebuilt);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.err();
  EXPECT_EQ(watch.interrupt(), 0);
  const std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(withoutTime(lines[1]), "load 2 ROM27.bin: loaded 32768 bytes as 27256 on COM2");
  EXPECT_TRUE(memoryHolds(sim.report(), rebuilt));
}

// A build that writes many files beside the image during a load overflows
// the kernel's queue of changes, which drops the image's own: the overflow
// itself is a change.
TEST(Watch, AnOverflowOfChangesDuringALoadIsLoadedAfterIt) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(32768, 10));  // about 3 s on the line
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 0;
  ASSERT_TRUE(limitFile >> limit) << "the kernel's inotify queue limit cannot be read";
  ASSERT_LT(limit, 1'000'000u) << "a queue too long to fill here: " << limit;
  Watch watch(sim.env);
  watch.start(sim.dir, {"ROM27", "/27256", "/2"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.err();
  writeInPlace(sim.dir, patternedImage(32768, 12));
  // During the second load: the objects of a build, then the image.
  std::this_thread::sleep_for(milliseconds(800));
  for (size_t i = 0; i <= limit; ++i) {
    const int fd = open((sim.dir.path() / ("obj" + std::to_string(i) + ".o")).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const auto rebuilt = patternedImage(32768, 13);
  writeInPlace(sim.dir, rebuilt);
  ASSERT_TRUE(watch.waitForLines(3)) << watch.err();
  EXPECT_EQ(watch.interrupt(), 0);
  const std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(withoutTime(lines[2]), "load 3 ROM27.bin: loaded 32768 bytes as 27256 on COM2");
  EXPECT_TRUE(memoryHolds(sim.report(), rebuilt));
}

// How a build tree changes under a watch: the image named in another case
// than its directory's, a directory removed by a clean build and made again,
// and an image that is a link into the build's output.
struct TreeCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const ScratchDir& dir)> before;
  // The rebuilds: each is one load of the bytes it wrote.
  std::vector<std::function<void(const ScratchDir& dir, const std::vector<uint8_t>& bytes)>>
      rebuilds;
  const char* shown;  // the image as the status line names it
};

TEST(Watch, ABuildTreeIsFollowedAsItChanges) {
  const auto writeAt = [](const char* name) {
    return [name](const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
      const int fd = open((dir.path() / name).c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0) << name;
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      close(fd);
    };
  };
  const TreeCase cases[] = {
      {"a directory typed in another case",
       {"ROMS\\ROM27", "/2716", "/2"},
       [](const ScratchDir& dir) {
         fs::create_directories(dir.path() / "roms");
         dir.write("roms/rom27.bin", patternedImage(1500, 1));
       },
       {writeAt("roms/rom27.bin"), writeAt("roms/rom27.bin")},
       "ROMS/ROM27.bin"},
      {"the directory removed and made again",
       {"build\\ROM27", "/2716", "/2"},
       [](const ScratchDir& dir) {
         fs::create_directories(dir.path() / "build");
         dir.write("build/ROM27.bin", patternedImage(1500, 1));
       },
       {[](const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
          fs::remove_all(dir.path() / "build");
          // The compiler takes its time: the empty directory alone is no load.
          std::this_thread::sleep_for(milliseconds(600));
          fs::create_directories(dir.path() / "build");
          dir.write("build/ROM27.bin", bytes);
        },
        [](const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
          fs::remove_all(dir.path() / "build");
          fs::create_directories(dir.path() / "build.new");
          dir.write("build.new/ROM27.bin", bytes);
          fs::rename(dir.path() / "build.new", dir.path() / "build");
        }},
       "build/ROM27.bin"},
      {"an image that is a link into the build's output",
       {"ROM27", "/2716", "/2"},
       [](const ScratchDir& dir) {
         fs::create_directories(dir.path() / "out");
         dir.write("out/rom.bin", patternedImage(1500, 1));
         fs::create_symlink("out/rom.bin", dir.path() / "ROM27.bin");
       },
       {writeAt("out/rom.bin"),
        [](const ScratchDir& dir, const std::vector<uint8_t>& bytes) {
          dir.write("out/rom.tmp", bytes);
          fs::rename(dir.path() / "out/rom.tmp", dir.path() / "out/rom.bin");
        }},
       "ROM27.bin"},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimRun sim(2);
    c.before(sim.dir);
    Watch watch(sim.env);
    watch.start(sim.dir, c.args);
    ASSERT_TRUE(watch.waitForLines(1)) << watch.err();
    std::vector<uint8_t> last;
    for (size_t i = 0; i < c.rebuilds.size(); ++i) {
      last = patternedImage(1500, static_cast<unsigned>(20 + i));
      c.rebuilds[i](sim.dir, last);
      ASSERT_TRUE(watch.waitForLines(i + 2)) << watch.err();
    }
    // Time enough for a load that should not come.
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(watch.interrupt(), 0) << watch.err();
    const std::vector<std::string> lines = watch.lines();
    ASSERT_EQ(lines.size(), c.rebuilds.size() + 1);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(withoutTime(lines[i]),
                "load " + std::to_string(i + 1) + " " + c.shown + ": " + kLoaded2716);
    }
    EXPECT_TRUE(memoryHolds(sim.report(), last));
  }
}

// An adapter unplugged: udev removes its /dev/serial/by-id link, and the
// directory with it when it is the last; plugged in again, both come back.
TEST(Watch, AnAdapterWhoseDirectoryWentWithItIsLoadedWhenItComesBack) {
  ScratchDir dir;
  auto env = quietPorts(dir);
  const fs::path byId = dir.path() / "serial" / "by-id";
  const fs::path adapter = byId / "usb-adapter";
  fs::create_directories(byId);
  std::atomic<bool> unplugged{false};
  auto first = std::make_unique<FarEnd>();
  ASSERT_TRUE(first->ok());
  first->startReading([&](size_t total) {
    if (total >= 600 && !unplugged.exchange(true)) {  // inside the first block
      first->closeMaster();
      fs::remove_all(dir.path() / "serial");
    }
  });
  fs::create_symlink(first->slave(), adapter);
  dir.write("ROM27.bin", patternedImage(1500, 9));
  Watch watch(env, adapter.string() + ",dsr=dtr");
  watch.start(dir, {"ROM27", "/2716", "/2"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.err();
  EXPECT_TRUE(unplugged);
  EXPECT_EQ(withoutTime(watch.lines()[0]),
            "load 1 ROM27.bin: Error: emulator not connected to defined serial port");
  EXPECT_EQ(watch.err().find("cannot watch"), std::string::npos) << watch.err();

  FarEnd second;
  ASSERT_TRUE(second.ok());
  second.startReading();
  fs::create_directories(byId);
  fs::create_symlink(second.slave(), adapter);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.err();
  EXPECT_EQ(withoutTime(watch.lines()[1]), std::string("load 2 ROM27.bin: ") + kLoaded2716);
  EXPECT_EQ(watch.interrupt(), 0);
  EXPECT_GE(second.count(), 2u * 1030u);
}

// A raw TCP port on 127.0.0.1 that takes every byte and closes a connection
// left idle for 0.3 s, as some servers do. Runs on a thread of the test,
// stopped and joined at its end.
class IdleClosingServer {
 public:
  IdleClosingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~IdleClosingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  IdleClosingServer(const IdleClosingServer&) = delete;
  IdleClosingServer& operator=(const IdleClosingServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  size_t received() const { return received_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd listening{listener_, POLLIN, 0};
      if (poll(&listening, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      for (;;) {
        pollfd reading{client, POLLIN, 0};
        if (stop_ || poll(&reading, 1, 300) <= 0) break;  // idle: closed
        char buffer[4096];
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        received_ += static_cast<size_t>(n);
      }
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<size_t> received_{0};
};

TEST(Watch, ANetworkLineTheServerClosedBetweenLoadsIsConnectedAgain) {
  IdleClosingServer server;
  ASSERT_GT(server.port(), 0) << "no TCP server on 127.0.0.1: " << std::strerror(errno);
  ScratchDir dir;
  dir.write("ROM27.bin", patternedImage(1500, 12));
  Watch watch(quietPorts(dir), "tcp://127.0.0.1:" + std::to_string(server.port()) + ",dsr=dtr");
  watch.start(dir, {"ROM27", "/2716", "/2"});
  constexpr size_t kLoads = 4;
  for (size_t load = 1; load <= kLoads; ++load) {
    if (load > 1) {
      // Idle long enough for the server to close the connection.
      std::this_thread::sleep_for(milliseconds(700));
      writeInPlace(dir, patternedImage(1500, static_cast<unsigned>(12 + load)));
    }
    ASSERT_TRUE(watch.waitForLines(load)) << watch.err();
  }
  EXPECT_EQ(watch.interrupt(), 0) << watch.err();
  const std::vector<std::string> lines = watch.lines();
  ASSERT_EQ(lines.size(), kLoads);
  for (size_t i = 0; i < kLoads; ++i) {
    EXPECT_EQ(withoutTime(lines[i]),
              "load " + std::to_string(i + 1) + " ROM27.bin: " + kLoaded2716);
  }
  EXPECT_EQ(server.connections(), static_cast<int>(kLoads));
  EXPECT_GE(server.received(), kLoads * 2u * 1030u);
}

}  // namespace
}  // namespace tavo::testing
