// Stopping the real binary with a signal: in the middle of a paced download,
// at any point of a short run, and with Ctrl-C on a real terminal.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/tmux_pane.h"

namespace tavo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// 115,200 baud, 10 bits a frame (8N1).
constexpr double kBytesPerSecond = 11520.0;
// All that a 131,072-byte image as a 27010 puts on the line, about 11.8 s.
constexpr size_t kFullLargeDownload = 131854;

// The settings of an earlier run, different from what any run here saves.
std::vector<uint8_t> earlierSettings() {
  std::vector<uint8_t> bytes = {0xF0, 0x03};  // COM1: its UART at 3F0h OR (8 + register)
  for (char c : std::string("OLD.bin")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(82, 0x00);
  bytes.insert(bytes.end(), {0x07, 0x00, 0x00, 0x01});
  return bytes;
}

// The hidden temporaries the host writes tavo.set through, and any other
// file a run left in the directory.
std::vector<std::string> leftovers(const ScratchDir& dir,
                                   const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.path().c_str());
  if (d == nullptr) return {"<unreadable>"};
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) found.push_back(name);
  }
  ::closedir(d);
  return found;
}

// The binary started in the background, output into files, as runTavo runs
// it but without waiting for it.
class Background {
 public:
  Background(const ScratchDir& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    // Outside the scratch directory: the run's own leftovers are counted there.
    outPath_ = dir.path().string() + ".stdout";
    errPath_ = dir.path().string() + ".stderr";
    started_ = Clock::now();
    pid_ = startTavo(TAVO_BINARY, dir.path(), args, env, outPath_, errPath_);
  }
  ~Background() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool running() const { return pid_ > 0; }
  Clock::time_point started() const { return started_; }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status (128 + signal for a run the signal killed), or nothing
  // when it did not end in time.
  std::optional<int> wait(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int wstatus = 0;
      const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        endedAt_ = Clock::now();
        return exitStatusOf(wstatus);
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  Clock::time_point endedAt() const { return endedAt_; }
  std::string err() const {
    std::ifstream in(errPath_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  Clock::time_point started_;
  Clock::time_point endedAt_;
  std::string outPath_;
  std::string errPath_;
};

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST(InterruptEndToEnd, ASignalInTheMiddleOfADownloadStopsTheSendingAndKeepsTheSettings) {
  struct Case {
    int signal;
    int status;
    bool earlierSettingsFile;
  };
  const Case cases[] = {
      {SIGINT, 130, true},
      {SIGTERM, 143, true},
      {SIGHUP, 129, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    SimRun sim(2);
    sim.dir.write("BIG.bin", patternedImage(131072));
    if (c.earlierSettingsFile) sim.dir.write("tavo.set", earlierSettings());

    Background run(sim.dir, {"BIG", "/27010", "/2"}, sim.env);
    ASSERT_TRUE(run.running());
    std::this_thread::sleep_for(milliseconds(1000));
    const auto signalledAt = Clock::now();
    run.signal(c.signal);
    const auto status = run.wait(milliseconds(5000));
    ASSERT_TRUE(status) << "still running 5 s after the signal";
    EXPECT_EQ(*status, c.status) << run.err();
    EXPECT_LT(secondsBetween(signalledAt, run.endedAt()), 1.0) << "the run did not end at once";

    if (c.earlierSettingsFile) {
      EXPECT_EQ(sim.dir.read("tavo.set"), earlierSettings());
    } else {
      EXPECT_FALSE(sim.dir.exists("tavo.set"));
    }
    std::vector<std::string> expected = {"BIG.bin", "report.json"};
    if (c.earlierSettingsFile) expected.push_back("tavo.set");
    EXPECT_EQ(leftovers(sim.dir, expected), std::vector<std::string>{});

    // The line runs in real time, so what it carried up to the signal is
    // bounded by the time since the start; after the signal only the short
    // queue ahead of the wire may follow.
    const size_t sent = fromHex(sim.report()["bytes"].string).size();
    const double upToSignal = secondsBetween(run.started(), signalledAt) * kBytesPerSecond;
    EXPECT_GT(sent, 1024u) << "the download had not begun";
    EXPECT_LT(sent, kFullLargeDownload);
    EXPECT_LE(static_cast<double>(sent), upToSignal + 0.05 * kBytesPerSecond)
        << "bytes went out after the signal";
  }
}

// A report path that is a FIFO nobody reads holds the run where the report
// is written; one signal ends it, the report given up with a note.
TEST(InterruptEndToEnd, OneSignalEndsARunWhoseReportIsAFifoNobodyReads) {
  SimRun sim(2);
  ASSERT_EQ(::mkfifo(sim.reportPath.c_str(), 0600), 0);
  sim.dir.write("ROM27.bin", patternedImage(20000));
  Background run(sim.dir, {"ROM27", "/27256", "/2"}, sim.env);
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_FALSE(run.wait(milliseconds(1))) << "the run did not wait for the FIFO's reader";
  run.signal(SIGINT);
  const auto status = run.wait(milliseconds(3000));
  ASSERT_TRUE(status) << "still running 3 s after one SIGINT";
  EXPECT_EQ(*status, 130) << run.err();
  EXPECT_NE(run.err().find(sim.reportPath + ": cannot write the simulator's report"),
            std::string::npos)
      << run.err();
  EXPECT_FALSE(sim.dir.exists("tavo.set"));
}

TEST(InterruptEndToEnd, ASignalAtAnyPointOfARunLeavesTheSettingsWholeAndNoTemporary) {
  // A short download whose end, where tavo.set is rewritten, is in reach.
  SimRun timing(2);
  timing.dir.write("ROM.bin", patternedImage(1000));
  timing.dir.write("tavo.set", earlierSettings());
  const auto before = Clock::now();
  const RunResult full = timing.run({"ROM", "/2716", "/2"});
  const double runTime = secondsBetween(before, Clock::now());
  ASSERT_EQ(full.status, 0) << full.err;
  const std::vector<uint8_t> saved = timing.dir.read("tavo.set");
  ASSERT_EQ(saved.size(), 86u);
  ASSERT_NE(saved, earlierSettings());

  // Right after the start (before the handler is in place, during the
  // probe, in the first pause), then closely over the last 50 ms, where the
  // download ends and tavo.set is rewritten.
  std::vector<double> delays = {0, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2};
  for (double beforeEnd = 0.05; beforeEnd > 0; beforeEnd -= 0.0025) {
    if (runTime > beforeEnd) delays.push_back(runTime - beforeEnd);
  }
  int completed = 0;
  for (double delay : delays) {
    SCOPED_TRACE("SIGINT after " + std::to_string(delay) + " s");
    SimRun sim(2);
    sim.dir.write("ROM.bin", patternedImage(1000));
    sim.dir.write("tavo.set", earlierSettings());
    Background run(sim.dir, {"ROM", "/2716", "/2"}, sim.env);
    ASSERT_TRUE(run.running());
    std::this_thread::sleep_until(run.started() + std::chrono::duration<double>(delay));
    run.signal(SIGINT);
    const auto status = run.wait(milliseconds(5000));
    ASSERT_TRUE(status) << "still running 5 s after the signal";

    const std::vector<uint8_t> now = sim.dir.read("tavo.set");
    if (*status == 0) {
      // The download was complete when the signal came: it is in the emulator and saved.
      ++completed;
      EXPECT_EQ(now, saved);
    } else {
      // Stopped: nothing written.
      EXPECT_EQ(*status, 130) << run.err();
      EXPECT_EQ(now, earlierSettings());
    }
    std::vector<std::string> expected = {"ROM.bin", "tavo.set", "report.json"};
    EXPECT_EQ(leftovers(sim.dir, expected), std::vector<std::string>{});
  }
  EXPECT_LT(completed, static_cast<int>(delays.size())) << "no signal arrived during a run";
}

TEST(InterruptEndToEnd, CtrlCOnATerminalLeavesItSane) {
  ASSERT_FALSE(findTmux().empty()) << "tmux is not installed (scripts/install-deps.sh installs it)";
  SimRun sim(2);
  sim.dir.write("BIG.bin", patternedImage(131072));
  sim.dir.write("tavo.set", earlierSettings());
  TmuxPane pane(sim.dir, sim.env);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.type("tavo BIG /27010 /2; echo \"rc=$?\""));

  // A few blocks in, with the cursor parked and hidden.
  const bool downloading = TmuxPane::waitUntil(std::chrono::seconds(30), [&] {
    const auto rows = pane.rows();
    return rows.size() > 4 && std::count(rows[4].begin(), rows[4].end(), U'█') >= 2;
  });
  ASSERT_TRUE(downloading) << pane.capture();
  EXPECT_FALSE(pane.cursor().visible);
  ASSERT_TRUE(pane.key("C-c"));
  const auto prompt = pane.waitForPrompt(milliseconds(5000));
  ASSERT_TRUE(prompt) << pane.capture();

  const auto rows = pane.rows();
  // The box as it was, the status at the start of the next line.
  ASSERT_EQ(*prompt, 7u) << pane.capture();
  EXPECT_TRUE(rows[5].rfind(U"└", 0) == 0) << pane.capture();
  EXPECT_TRUE(rows[6] == U"rc=130") << pane.capture();
  const PaneCursor c = pane.cursor();
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.x, TmuxPane::kPromptWidth);
  EXPECT_EQ(c.y, 7);
  EXPECT_EQ(sim.dir.read("tavo.set"), earlierSettings());

  // The echo the run turned off is back on.
  ASSERT_TRUE(pane.type("stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo"));
  const auto next = pane.waitForPrompt(milliseconds(5000));
  ASSERT_TRUE(next) << pane.capture();
  EXPECT_TRUE(pane.rows()[*next - 1] == U"echo") << pane.capture();
  EXPECT_EQ(leftovers(sim.dir, {"BIG.bin", "tavo.set", "report.json"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavo::testing
