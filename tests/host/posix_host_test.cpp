/*
 * Runs PosixHost over pipes, or with -1 for both descriptors, and checks its command tail, exit
 * statuses, transcript and waits. A Pipe is read without blocking, so a test can ask at a given
 * moment what has been written, and see that it is nothing yet. The signal tests share
 * process-wide state, the dispositions and the noted signal, so WaitTest saves and clears it
 * before a test and puts it back afterwards. Within such a test the handlers must be installed
 * before a signal is sent, and the wait or endRun() then acts on the signal noted.
 */
#include "host/posix_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "host/interrupt.h"

namespace tavo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
    // The write end stays open in this same process, so a blocking read of an empty pipe would
    // hang the test.
    fcntl(read, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(read);
    if (write >= 0) close(write);
  }
  // Everything in the pipe now, without waiting.
  std::string drain() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Ends on -1 (empty, writer still open) as well as on 0 (no writer left).
    while ((n = ::read(read, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

PosixHostOptions transcript() {
  return {PosixHostOptions::Output::Transcript};
}

TEST(PosixHost, CommandTailAsDosHandsItOver) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  };
  // Longer than a tail can hold: one blank and 125 letters make the limit of 126. In the last case
  // a blank, 124 letters and the next blank already make 126, so nothing of "bc" fits.
  const std::string longArg(200, 'a');
  const Case cases[] = {
      {{}, ""},
      {{"ROM27"}, " ROM27"},
      {{"ROM27", "/27256", "/2"}, " ROM27 /27256 /2"},
      {{"/?"}, " /?"},
      {{"", "x"}, "  x"},  // an empty argument still takes its blank
      {{"a b"}, " a b"},
      {{longArg}, " " + std::string(125, 'a')},
      {{std::string(124, 'a'), "bc"}, " " + std::string(124, 'a') + " "},
  };
  for (const Case& c : cases) {
    PosixHost host(c.args, -1, -1, transcript());
    const std::string tail = host.commandTail();
    EXPECT_EQ(tail, c.tail);
    EXPECT_LE(tail.size(), 126u);
  }
}

TEST(PosixHost, ExitStatus) {
  // A signal noted earlier in the process would change the 130 expected below.
  clearPendingSignal();
  PosixHost host({}, -1, -1, transcript());
  EXPECT_EQ(host.endRun(RunExit::Done), 0);
  EXPECT_EQ(host.endRun(RunExit::Failed), 1);
  EXPECT_EQ(host.endRun(RunExit::Interrupted), 130);  // no signal noted: taken as Ctrl-C
}

TEST(PosixHost, OutputModeFollowsTheOutput) {
  Pipe out;
  // Without options the descriptor decides, and a pipe is no terminal. The two lines after it show
  // that an explicit mode overrides that.
  EXPECT_FALSE(PosixHost({}, out.write, -1).live());
  EXPECT_TRUE(PosixHost({}, out.write, -1, {PosixHostOptions::Output::Terminal}).live());
  EXPECT_FALSE(PosixHost({}, out.write, -1, transcript()).live());
}

TEST(PosixHost, TranscriptWrittenOnlyAtTheEnd) {
  Pipe out;
  Pipe err;
  {
    PosixHost host({}, out.write, err.write);
    ASSERT_FALSE(host.live());
    host.printText("\r\nError reading file\r\n");
    // These bytes are box-drawing glyphs of the DOS code page; the transcript gives them as UTF-8,
    // with the blanks after the second row's border cut.
    host.printText("\xDA\xC4\xC4\xBF\r\n\xB3  \xB3   \r\n\xC0\xC4\xC4\xD9");
    // An escape sequence, which must come out as glyphs and not as a command. From row 4, column 1
    // it covers the last three glyphs of the box's bottom row and one column more, leaving the
    // corner at column 0.
    const uint8_t name[] = {0x1B, '[', '2', 'J'};
    host.setCursor({4, 1});
    host.printCounted(name);
    host.setCursor(kParkedCursor);
    host.printText("unseen");
    host.waitMicroseconds(1);
    EXPECT_EQ(out.drain(), "");  // nothing before the end, waits included
    host.finish();
    // Row 0 was only passed through, so the rows begin with the message.
    EXPECT_EQ(out.drain(),
              "Error reading file\n"
              "┌──┐\n"
              "│  │\n"
              "└←[2J\n");
    host.finish();
    EXPECT_EQ(out.drain(), "");
  }
  EXPECT_EQ(out.drain(), "");  // the destructor does not write it again
  EXPECT_EQ(err.drain(), "");
}

TEST(PosixHost, TranscriptIncludesRowsScrolledAway) {
  Pipe out;
  std::string expected;
  {
    PosixHost host({}, out.write, -1);
    // Forty lines overrun the 25-row screen, so the first ones are gone from view by the time the
    // transcript is written.
    for (int i = 0; i < 40; ++i) {
      const std::string line = "row " + std::to_string(i) + "\r\n";
      host.printText(line);
      expected += "row " + std::to_string(i) + "\n";
    }
    // finish() left to the destructor
  }
  EXPECT_EQ(out.drain(), expected);
}

// Puts the dispositions of the signals a test uses back afterwards.
class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null new action makes sigaction() report the present disposition without changing it.
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    clearPendingSignal();
  }
  void TearDown() override {
    clearPendingSignal();
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  // Sends `signal` to this thread every few milliseconds until stopped.
  class Pester {
   public:
    Pester(int signal, milliseconds first)
        : target_(pthread_self()), thread_([this, signal, first] {
            std::this_thread::sleep_for(first);
            while (!stop_) {
              pthread_kill(target_, signal);
              std::this_thread::sleep_for(milliseconds(5));
            }
          }) {}
    ~Pester() {
      stop_ = true;
      thread_.join();
    }

   private:
    // Members are initialised in this order, so target_ and stop_ are ready before thread_ starts
    // to use them.
    pthread_t target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};
  // One slot for each entry of kSignals, at the same index.
  struct sigaction saved_[4]{};
  PosixHost host_{{}, -1, -1, transcript()};
};

// Shows that the signals really arrived, without which the test would prove nothing about
// resuming.
std::atomic<int> gUsr1Count{0};
extern "C" void countUsr1(int) {
  ++gUsr1Count;
}

TEST_F(WaitTest, AtLeastTheTimeAsked) {
  const auto start = Clock::now();
  host_.waitMicroseconds(30000);
  EXPECT_GE(Clock::now() - start, milliseconds(30));
}

TEST_F(WaitTest, ResumedAfterAnUnrelatedSignal) {
  struct sigaction action {};
  action.sa_handler = countUsr1;  // no SA_RESTART: the sleep sees EINTR
  sigaction(SIGUSR1, &action, nullptr);
  gUsr1Count = 0;
  const auto start = Clock::now();
  {
    // A wait that gave up at the first signal would last about 5 ms, and one that began its full
    // 80 ms again each time would not end while the signals keep coming.
    Pester pester(SIGUSR1, milliseconds(5));
    host_.waitMicroseconds(80000);
  }
  EXPECT_GE(Clock::now() - start, milliseconds(80));
  EXPECT_GT(gUsr1Count.load(), 0);
}

TEST_F(WaitTest, NoPauseOnceAStopSignalIsNoted) {
  // Needed before raise(): the default action of SIGINT would end the test process.
  ASSERT_TRUE(installInterruptHandlers());
  raise(SIGINT);
  const auto start = Clock::now();
  host_.waitMicroseconds(10000000);
  // Far below the 10 s asked, yet wide enough for a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(host_.endRun(RunExit::Failed), 130);
}

TEST_F(WaitTest, StopSignalDuringThePauseEndsIt) {
  ASSERT_TRUE(installInterruptHandlers());
  const auto start = Clock::now();
  {
    Pester pester(SIGTERM, milliseconds(20));
    host_.waitMicroseconds(10000000);
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Read after the Pester has been joined, so no further signal can come in.
  EXPECT_EQ(pendingSignal(), SIGTERM);
  // A signal decides the status of a run that did not do its job.
  EXPECT_EQ(host_.endRun(RunExit::Failed), 143);
  // 128 plus the signal's number: 143 for SIGTERM (15), as 130 for SIGINT (2) and 129 for SIGHUP
  // (1).
  EXPECT_EQ(host_.endRun(RunExit::Interrupted), 143);
}

TEST_F(WaitTest, ARunThatDidItsJobBeforeTheSignalStillSucceeds) {
  ASSERT_TRUE(installInterruptHandlers());
  raise(SIGINT);
  EXPECT_EQ(host_.endRun(RunExit::Done), 0);
}

TEST_F(WaitTest, HangupGivesItsOwnStatus) {
  ASSERT_TRUE(installInterruptHandlers());
  raise(SIGHUP);
  EXPECT_EQ(host_.endRun(RunExit::Interrupted), 129);
}

}  // namespace
}  // namespace tavo
