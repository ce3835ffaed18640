// The real binary on a pseudo-terminal wired ",dsr=dtr": the test holds the
// master side as the emulator would hold the far end of the line, and notes
// when each byte arrives. The pseudo-terminal never holds bytes back unless
// the test stops its output or stops reading, so what arrives, and when,
// shows what the program handed over.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/far_end.h"
#include "support/another_user.h"

namespace tavo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kByteUs = 1e7 / 115200;  // one 8N1 frame at 115,200 baud
// A 2,048-byte image as a 2716: 2,072 bytes and two pauses; types 1 to 6 have the same.
constexpr size_t k2716Bytes = 2072;
constexpr double k2716PausesUs = 196608 + 65536;
const char kNotConnected[] = "Error: emulator not connected to defined serial port";

// The settings of an earlier run, different from what any run here saves.
std::vector<uint8_t> earlierSettings() {
  std::vector<uint8_t> bytes = {0xF0, 0x03};
  for (char c : std::string("OLD.bin")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(82, 0x00);
  bytes.insert(bytes.end(), {0x07, 0x00, 0x00, 0x01});
  return bytes;
}

// The binary started in the background, output into files outside the
// scratch directory; `asUser` runs it without root's rights.
class Background {
 public:
  // `inChild` runs in the child before the exec (standard streams changed).
  Background(const ScratchDir& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, std::optional<uid_t> asUser = {},
             std::function<int()> inChild = {}) {
    outPath_ = dir.path().string() + ".stdout";
    errPath_ = dir.path().string() + ".stderr";
    std::string binary = TAVO_BINARY;
    // Root's build tree may be in a private home that the user cannot enter.
    if (asUser) binary = runnableByUnprivileged(TAVO_BINARY, dir.path());
    std::function<int()> setUp = [asUser, inChild = std::move(inChild)] {
      if (inChild) {
        if (const int failed = inChild()) return failed;
      }
      return asUser ? becomeUserBeforeExec(*asUser) : 0;
    };
    pid_ = startTavo(binary, dir.path(), args, env, outPath_, errPath_, setUp);
  }
  ~Background() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      int ignored = 0;
      waitpid(pid_, &ignored, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool running() {
    if (ended_) return false;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      ended_ = true;
      endedAt_ = Clock::now();
      status_ = exitStatusOf(wstatus);
    }
    return !ended_;
  }
  void signal(int number) { kill(pid_, number); }
  // The exit status, or nothing when the run did not end in time.
  std::optional<int> wait(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (running()) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return status_;
  }
  Clock::time_point endedAt() const { return endedAt_; }
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }

 private:
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  Clock::time_point endedAt_;
  std::string outPath_;
  std::string errPath_;
};

double usBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A scratch directory whose COM2 is the pseudo-terminal, with an image.
struct PtyRun {
  ScratchDir dir;
  FarEnd far;
  std::map<std::string, std::string> env = quietPorts(dir);

  explicit PtyRun(size_t imageSize, const std::string& suffix = ",dsr=dtr") {
    env["TAVO_COM2"] = far.slave() + suffix;
    dir.write("IMG.bin", patternedImage(imageSize, 3));
  }
};

// What the simulator receives for the same command: the line as it must be.
std::vector<uint8_t> simulatorLine(size_t imageSize, const std::vector<std::string>& args) {
  SimRun sim(2);
  sim.dir.write("IMG.bin", patternedImage(imageSize, 3));
  const RunResult r = sim.run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return fromHex(sim.report()["bytes"].string);
}

// A 32 KB image as a 27256: long enough that the 26 ms the program may hand
// over ahead of the wire, and the reader's own delays, stay inside 1%.
TEST(PtyEndToEnd, ADownloadArrivesAsTheSimulatorsLinePacedToTheLineWithItsPauses) {
  constexpr size_t kImage = 32768;
  constexpr size_t kLineBytes = 12 + 32 * 1030;
  PtyRun run(kImage);
  ASSERT_TRUE(run.far.ok()) << "no pseudo-terminal: " << std::strerror(errno);
  run.far.startReading();
  Background tavo(run.dir, {"IMG", "/27256", "/2"}, run.env);
  const auto status = tavo.wait(milliseconds(20000));
  ASSERT_TRUE(status) << "still running after 20 s";
  EXPECT_EQ(*status, 0) << tavo.out() << tavo.err();
  EXPECT_EQ(tavo.err(), "");
  std::this_thread::sleep_for(milliseconds(50));
  run.far.stopReading();

  const auto bytes = run.far.bytes();
  EXPECT_TRUE(bytes == simulatorLine(kImage, {"IMG", "/27256", "/2"}))
      << bytes.size() << " bytes arrived, not the simulator's line";
  ASSERT_EQ(bytes.size(), kLineBytes);
  EXPECT_EQ(run.dir.read("tavo.set").size(), 86u);

  // The bytes leave no faster than the line carries them, pauses included.
  const double spanUs = usBetween(run.far.arrival(0), run.far.arrival(kLineBytes - 1));
  const double lineUs = (kLineBytes - 1) * kByteUs + k2716PausesUs;
  EXPECT_GE(spanUs, 0.99 * lineUs) << "the bytes ran ahead of the line";
  // Each pause of the sequence, after the disable pair and after the size pair.
  EXPECT_GE(usBetween(run.far.arrival(1), run.far.arrival(2)), 196608);
  EXPECT_GE(usBetween(run.far.arrival(7), run.far.arrival(8)), 65536);
}

// The last bytes held on the line: the run may not count the download done,
// nor replace tavo.set, until they have left.
TEST(PtyEndToEnd, TheSettingsWaitForTheLastByteOfTheDownload) {
  PtyRun run(2048);
  ASSERT_TRUE(run.far.ok());
  ASSERT_TRUE(run.far.holdSlave());
  run.dir.write("tavo.set", earlierSettings());
  // A block and a half before the end, the line stops taking bytes.
  constexpr size_t kStopAt = k2716Bytes - 1500;
  std::atomic<bool> stopped{false};
  run.far.startReading([&](size_t total) {
    if (total >= kStopAt && !stopped.exchange(true)) run.far.stopOutput();
  });
  Background tavo(run.dir, {"IMG", "/2716", "/2"}, run.env);
  while (!stopped && tavo.running()) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(stopped) << "the run ended before the line was stopped";
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_LT(run.far.count(), k2716Bytes) << "every byte had left before the line stopped";
  EXPECT_TRUE(tavo.running()) << "the run ended with bytes still held: " << tavo.err();
  EXPECT_EQ(run.dir.read("tavo.set"), earlierSettings()) << "tavo.set replaced too early";

  run.far.restartOutput();
  const auto status = tavo.wait(milliseconds(10000));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << tavo.err();
  run.far.stopReading();
  EXPECT_EQ(run.far.count(), k2716Bytes);
  EXPECT_NE(run.dir.read("tavo.set"), earlierSettings());
  EXPECT_EQ(run.dir.read("tavo.set").size(), 86u);
}

// The far end goes away while the last bytes are on their way: the download
// did not complete, whatever was handed over before.
TEST(PtyEndToEnd, AFarEndClosedBeforeTheEndIsALostLine) {
  PtyRun run(2048);
  ASSERT_TRUE(run.far.ok());
  run.dir.write("tavo.set", earlierSettings());
  constexpr size_t kCloseAt = k2716Bytes - 1000;
  std::atomic<bool> closed{false};
  run.far.startReading([&](size_t total) {
    if (total >= kCloseAt && !closed.exchange(true)) run.far.closeMaster();
  });
  Background tavo(run.dir, {"IMG", "/2716", "/2"}, run.env);
  const auto status = tavo.wait(milliseconds(10000));
  ASSERT_TRUE(status);
  run.far.stopReading();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*status, 1) << tavo.out() << tavo.err();
  // The message follows the box at the cursor, the box's last column, so it wraps.
  std::string out = tavo.out();
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  EXPECT_NE(out.find(kNotConnected), std::string::npos) << tavo.out();
  EXPECT_NE(tavo.err().find(run.far.slave() + ": line lost"), std::string::npos) << tavo.err();
  EXPECT_EQ(run.dir.read("tavo.set"), earlierSettings());
}

// A line that takes nothing holds the run until the user stops it, and a
// signal stops it at once: on a far end that never reads (its buffer fills
// after some 20 KB) and on one whose output is stopped from the start.
TEST(PtyEndToEnd, ASignalEndsARunOnALineThatTakesNothing) {
  struct Case {
    int signal;
    bool neverRead;  // else the output is stopped at the first byte
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {SIGINT, true, {"IMG", "/27256", "/2"}},
      {SIGTERM, false, {"IMG", "/27256", "/2"}},
      {SIGHUP, false, {"IMG", "/27256", "/2"}},
      {SIGINT, false, {"/D", "/2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + c.args[0]);
    PtyRun run(32768);
    ASSERT_TRUE(run.far.ok());
    ASSERT_TRUE(run.far.holdSlave());
    std::vector<uint8_t> settings = rom27Settings();
    std::copy_n("IMG.bin\0\0", 9, settings.begin() + 2);
    settings[82] = 7;
    run.dir.write("tavo.set", settings);
    // Stopped from the start: the probe needs no output, the first pair does.
    if (!c.neverRead) run.far.stopOutput();
    Background tavo(run.dir, c.args, run.env);
    if (c.neverRead) {
      // Until the far end's buffers are full, some 20 KB of line time, 1.8 s.
      for (int i = 0; i < 300 && tavo.running(); ++i) std::this_thread::sleep_for(milliseconds(10));
      EXPECT_GE(run.far.unread(), 4000) << "the far end's buffer did not fill";
    } else {
      run.far.startReading();
      std::this_thread::sleep_for(milliseconds(200));
      EXPECT_EQ(run.far.count(), 0u) << "the line's output did not stop";
    }
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(tavo.running()) << "the run did not wait for the line: " << tavo.err();
    const auto signalledAt = Clock::now();
    tavo.signal(c.signal);
    const auto status = tavo.wait(milliseconds(5000));
    ASSERT_TRUE(status) << "still running 5 s after the signal";
    EXPECT_EQ(*status, 128 + c.signal) << tavo.err();
    EXPECT_LT(usBetween(signalledAt, tavo.endedAt()), 1e6) << "the run did not end at once";
    EXPECT_EQ(run.dir.read("tavo.set"), settings);
    run.far.stopReading();
  }
}

TEST(PtyEndToEnd, AStandAloneCommandIsOnTheWireWhenTheRunEnds) {
  for (const auto& [option, pair] : {std::pair{"/E", std::vector<uint8_t>{0x05, 0xFA}},
                                     std::pair{"/F", std::vector<uint8_t>{0x08, 0xF7}}}) {
    SCOPED_TRACE(option);
    PtyRun run(100);
    ASSERT_TRUE(run.far.ok());
    std::vector<uint8_t> settings = rom27Settings();
    std::copy_n("IMG.bin\0\0", 9, settings.begin() + 2);
    settings[82] = 7;
    run.dir.write("tavo.set", settings);
    run.far.startReading();
    Background tavo(run.dir, {option}, run.env);
    const auto status = tavo.wait(milliseconds(10000));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << tavo.err();
    const auto endedAt = tavo.endedAt();
    std::this_thread::sleep_for(milliseconds(50));
    run.far.stopReading();
    EXPECT_EQ(run.far.bytes(), pair);
    // Handed over before the run ended, and never ahead of the line.
    EXPECT_LE(run.far.arrival(1), endedAt);
    EXPECT_EQ(run.dir.read("tavo.set"), settings);
  }
}

// Without the suffix a pseudo-terminal has no DSR to read: the run finds no
// emulator and the note says how to wire such a line. A misspelt suffix is
// refused by name.
TEST(PtyEndToEnd, WithoutTheSuffixOrWithAnUnknownOneNoEmulatorAnswers) {
  struct Case {
    std::string suffix;
    std::string note;
  };
  const Case cases[] = {
      {"",
       ": no modem control lines, so DSR cannot be read; a line without a DSR wire is wired "
       "as \""},
      {",dsr=dts", ",dsr=dts\": unknown wiring suffix \",dsr=dts\" (known: \",dsr=dtr\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    PtyRun run(2048, c.suffix);
    ASSERT_TRUE(run.far.ok());
    run.far.startReading();
    Background tavo(run.dir, {"IMG", "/2716", "/2"}, run.env);
    const auto status = tavo.wait(milliseconds(10000));
    ASSERT_TRUE(status);
    run.far.stopReading();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(screenRows(tavo.out()).at(0), decodeUtf8(kNotConnected));
    EXPECT_NE(tavo.err().find(c.note), std::string::npos) << tavo.err();
    if (c.suffix.empty()) {
      EXPECT_NE(tavo.err().find(run.far.slave() + ",dsr=dtr\""), std::string::npos) << tavo.err();
    }
    const std::string err = tavo.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(run.far.bytes().empty());
    EXPECT_FALSE(run.dir.exists("tavo.set"));
  }
}

// Each refused open says why, on standard error, with the not-connected error.
TEST(PtyEndToEnd, ARefusedOpenSaysWhy) {
  ScratchDir dir;
  FarEnd far;
  ASSERT_TRUE(far.ok());
  dir.write("IMG.bin", patternedImage(100));
  dir.write("plain-file", {1, 2, 3});
  std::filesystem::create_directory(dir.path() / "a-directory");
  // Open to the unprivileged user the last case runs as.
  chmod(dir.path().c_str(), 0755);
  // Writable too: the image is opened for reading and writing, as DOS opened it.
  chmod((dir.path() / "IMG.bin").c_str(), 0666);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no user \"nobody\" to run without root's rights";
  // The pseudo-terminal's slave, as the system makes it: its owner and its group.
  struct stat info {};
  ASSERT_EQ(stat(far.slave().c_str(), &info), 0);
  // Root may open what its owner may; anyone else is kept out by the bits alone. Its group
  // may not use it either, so joining the group is no remedy.
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(far.slave().c_str(), root ? 0600 : 0000), 0);
  const group* owners = getgrgid(info.st_gid);
  const std::string groupName = owners ? owners->gr_name : std::to_string(info.st_gid);

  struct Case {
    std::string path;
    std::string reason;
    std::optional<uid_t> user;
    std::string suffix = "";
  };
  const std::string d = dir.path().string();
  const Case cases[] = {
      {d + "/a-directory", ": not a serial device", {}},
      {d + "/plain-file", ": not a serial device", {}},
      {d + "/no-such-device", ": not found", {}},
      // Without a DSR wire the probe still needs a device to raise DTR on.
      {d + "/no-such-device", ": not found", {}, ",dsr=dtr"},
      {d + "/plain-file/below", ": not found", {}},
      {far.slave(),
       std::string(": permission denied: its mode ") + (root ? "0600" : "0000") +
           " does not let its group \"" + groupName +
           "\" read and write it, so joining that group would not help; a udev rule that gives "
           "the group access (MODE=\"0660\"), or the administrator, can open it to the user",
       root ? std::optional<uid_t>(nobody->pw_uid) : std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto env = quietPorts(dir);
    env["TAVO_COM2"] = c.path + c.suffix;
    Background tavo(dir, {"IMG", "/2716", "/2"}, env, c.user);
    const auto status = tavo.wait(milliseconds(10000));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << tavo.err();
    const auto rows = screenRows(tavo.out());
    ASSERT_FALSE(rows.empty()) << "no screen; standard error: " << tavo.err();
    EXPECT_EQ(rows[0], decodeUtf8(kNotConnected));
    EXPECT_EQ(tavo.err(), "tavo: " + c.path + c.reason + "\n");
  }
}

// A standard stream closed when the run starts is opened on /dev/null first:
// the line never takes its number, so neither the note (no DSR on this line)
// nor the screen goes down the line.
TEST(PtyEndToEnd, AClosedStandardStreamNeverBecomesTheLine) {
  for (const int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    PtyRun run(2048, "");
    ASSERT_TRUE(run.far.ok());
    run.far.startReading();
    Background tavo(run.dir, {"IMG", "/2716", "/2"}, run.env, {}, [closed] {
      close(closed);
      return 0;
    });
    const auto status = tavo.wait(milliseconds(10000));
    ASSERT_TRUE(status);
    std::this_thread::sleep_for(milliseconds(50));
    run.far.stopReading();
    EXPECT_EQ(*status, 1);
    const auto bytes = run.far.bytes();
    EXPECT_TRUE(bytes.empty()) << "down the line: " << std::string(bytes.begin(), bytes.end());
    if (closed != 1) {
      EXPECT_EQ(screenRows(tavo.out()).at(0), decodeUtf8(kNotConnected));
    }
    if (closed != 2) {
      EXPECT_NE(tavo.err().find("no modem control lines"), std::string::npos);
    }
  }
}

// The terminal the program runs in is never taken as the emulator's line,
// by any name: not a byte of the image reaches it, it is not left raw, and
// the note says why.
TEST(PtyEndToEnd, TheProgramsOwnTerminalIsRefusedAsTheLine) {
  struct Case {
    std::string line;
    bool controlling;  // the terminal on standard input is the controlling one
    std::string reason;
  };
  const std::string controlling =
      "the terminal this program runs in (its controlling terminal), refused as the emulator's "
      "line";
  const Case cases[] = {
      {"/dev/tty", true, controlling},
      {"/proc/self/fd/0", true, controlling},
      {"/proc/self/fd/0", false,
       "the terminal on this program's standard input, refused as the emulator's line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (c.controlling ? ", controlling" : ""));
    PtyRun run(2048);
    ASSERT_TRUE(run.far.ok());
    run.env["TAVO_COM2"] = c.line + ",dsr=dtr";
    ASSERT_TRUE(run.far.holdSlave());
    termios before{};
    ASSERT_EQ(tcgetattr(run.far.heldSlave(), &before), 0);
    run.far.startReading();
    const std::string slave = run.far.slave();
    Background tavo(run.dir, {"IMG", "/2716", "/2"}, run.env, {}, [&c, slave] {
      // A session of its own, with the pseudo-terminal on standard input
      // and, where asked, as its controlling terminal.
      if (setsid() < 0) return 120;
      const int terminal = open(slave.c_str(), O_RDWR | (c.controlling ? 0 : O_NOCTTY));
      if (terminal < 0) return 121;
      if (c.controlling && ioctl(terminal, TIOCSCTTY, 0) != 0) return 122;
      dup2(terminal, 0);
      close(terminal);
      return 0;
    });
    const auto status = tavo.wait(milliseconds(10000));
    ASSERT_TRUE(status);
    std::this_thread::sleep_for(milliseconds(50));
    run.far.stopReading();
    ASSERT_LT(*status, 120) << "the child could not be given the terminal";
    EXPECT_EQ(*status, 1) << tavo.err();
    EXPECT_EQ(screenRows(tavo.out()).at(0), decodeUtf8(kNotConnected));
    EXPECT_EQ(tavo.err(), "tavo: " + c.line + ": " + c.reason + "\n");
    EXPECT_TRUE(run.far.bytes().empty()) << run.far.bytes().size() << " bytes reached the terminal";
    termios after{};
    ASSERT_EQ(tcgetattr(run.far.heldSlave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's echo or line mode changed";
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_FALSE(run.dir.exists("tavo.set"));
  }
}

// A tavo.set link that another user plants in a directory where anyone may
// create files (as /tmp) is never followed: not for the read before the run
// nor for the rewrite at its end, also where the run is root's. The file it
// names stays as it was.
TEST(PtyEndToEnd, ATavoSetLinkThatAnotherUserPlantedIsNeverWrittenThrough) {
  if (const std::string why = testing::anotherUserMissing(); !why.empty()) GTEST_SKIP() << why;
  for (const bool duringRun : {false, true}) {
    SCOPED_TRACE(duringRun ? "planted during the download" : "planted before the run");
    // 1.4 s of line: time enough for sudo to plant the link during the download.
    constexpr size_t kImage = 16384;
    constexpr size_t kLineBytes = 12 + 16 * 1030;
    PtyRun run(kImage);
    ASSERT_TRUE(run.far.ok());
    ASSERT_EQ(chmod(run.dir.path().c_str(), 01777), 0);
    const auto victim = run.dir.path() / "private" / "victim.set";
    std::filesystem::create_directory(victim.parent_path());
    std::ofstream(victim, std::ios::binary)
        .write(reinterpret_cast<const char*>(earlierSettings().data()), 86);
    ASSERT_EQ(chmod(victim.parent_path().c_str(), 0700), 0);
    const std::string link = (run.dir.path() / "tavo.set").string();
    if (!duringRun) {
      ASSERT_EQ(plantLink(victim.string(), link), "");
    }

    std::string planted;
    std::atomic<bool> once{false};
    run.far.startReading([&](size_t) {
      // The settings were read before the first byte went out.
      if (duringRun && !once.exchange(true)) planted = plantLink(victim.string(), link);
    });
    Background tavo(run.dir, {"IMG", "/27128", "/2"}, run.env);
    const auto status = tavo.wait(milliseconds(10000));
    ASSERT_TRUE(status);
    run.far.stopReading();
    ASSERT_EQ(planted, "");

    std::ifstream in(victim, std::ios::binary);
    const std::vector<uint8_t> after{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(after, earlierSettings()) << "the file the link names was written";
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(tavo.err().find("tavo.set is a symbolic link that another user made in a directory "
                              "where anyone may create files; it is not followed"),
              std::string::npos)
        << tavo.err();
    std::string out = tavo.out();
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    if (duringRun) {
      EXPECT_EQ(*status, 0) << tavo.err();
      EXPECT_EQ(run.far.count(), kLineBytes);
      EXPECT_NE(out.find("Error writing settings file TAVO.SET"), std::string::npos) << out;
    } else {
      EXPECT_EQ(*status, 1) << tavo.err();
      EXPECT_EQ(out, "Error reading settings file TAVO.SET");
      EXPECT_TRUE(run.far.bytes().empty());
    }
  }
}

// The screen's terminal stopped by XOFF takes nothing, but a signal still
// ends the run at once; what the terminal did not take is dropped.
TEST(PtyEndToEnd, AStoppedTerminalDoesNotHoldTheEndOfASignalledRun) {
  FarEnd screen;
  ASSERT_TRUE(screen.ok());
  ASSERT_TRUE(screen.holdSlave());
  const winsize size{25, 80, 0, 0};
  ASSERT_EQ(ioctl(screen.heldSlave(), TIOCSWINSZ, &size), 0);
  SimRun sim(2);
  sim.env["TAVO_COM2"] = "sim:";
  sim.dir.write("IMG.bin", patternedImage(32768, 3));
  std::atomic<bool> stopped{false};
  screen.startReading([&](size_t) {
    if (!stopped.exchange(true)) screen.stopOutput();
  });
  const std::string slave = screen.slave();
  Background tavo(sim.dir, {"IMG", "/27256", "/2"}, sim.env, {}, [slave] {
    const int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (terminal < 0) return 120;
    dup2(terminal, 1);
    close(terminal);
    return 0;
  });
  while (!stopped && tavo.running()) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(stopped) << "nothing reached the terminal: " << tavo.err();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(tavo.running()) << "the run ended before the signal: " << tavo.err();
  const auto signalledAt = Clock::now();
  tavo.signal(SIGTERM);
  const auto status = tavo.wait(milliseconds(3000));
  screen.restartOutput();
  screen.stopReading();
  ASSERT_TRUE(status) << "still running 3 s after the signal, the terminal stopped";
  EXPECT_EQ(*status, 128 + SIGTERM) << tavo.err();
  EXPECT_LT(usBetween(signalledAt, tavo.endedAt()), 1e6) << "the run did not end at once";
  EXPECT_FALSE(sim.dir.exists("tavo.set"));
}

}  // namespace
}  // namespace tavo::testing
