// --timeout SECONDS, the real binary on lines that take nothing: a
// pseudo-terminal whose far end never reads (its buffer fills, then nothing is
// taken) and a TCP server on 127.0.0.1 that accepts and never reads. Each run
// ends as a lost line: the not-connected message above the help box, status
// 1, the note naming the limit, tavo.set as it was.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/far_end.h"

namespace tavo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kNotConnected[] = "Error: emulator not connected to defined serial port";

// The settings of an earlier run, different from what a run here saves.
std::vector<uint8_t> earlierSettings() {
  std::vector<uint8_t> bytes = {0xF0, 0x03};
  for (char c : std::string("OLD.bin")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(82, 0x00);
  bytes.insert(bytes.end(), {0x07, 0x00, 0x00, 0x01});
  return bytes;
}

// A TCP server on 127.0.0.1 that accepts one connection and never reads it,
// with a small receive buffer, so that the client's bytes soon stop being
// taken. Closed, and its thread joined, at the end.
class DeafServer {
 public:
  DeafServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    const int small = 4096;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_ && accepted_ < 0) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
    });
  }
  ~DeafServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    if (accepted_ >= 0) close(accepted_);
    if (listener_ >= 0) close(listener_);
  }
  DeafServer(const DeafServer&) = delete;
  DeafServer& operator=(const DeafServer&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  bool accepted() const { return accepted_ >= 0; }

 private:
  int listener_ = -1;
  std::atomic<int> accepted_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

struct Ended {
  std::optional<int> status;  // none: still running at the limit, and killed
  double seconds = 0;
  std::string out;
  std::string err;
};

// The binary in `dir` with `args`, for at most `limit`; ended by its pid after that.
Ended runFor(const ScratchDir& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, milliseconds limit) {
  const std::string outPath = dir.path().string() + ".stdout";
  const std::string errPath = dir.path().string() + ".stderr";
  const auto start = Clock::now();
  const pid_t pid = startTavo(TAVO_BINARY, dir.path(), args, env, outPath, errPath);
  Ended ended;
  int wstatus = 0;
  while (Clock::now() - start < limit) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      ended.status = exitStatusOf(wstatus);
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  ended.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ended.status) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  }
  const Folder outside(dir.path().parent_path());
  ended.out = outside.readText(dir.path().filename().string() + ".stdout");
  ended.err = outside.readText(dir.path().filename().string() + ".stderr");
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return ended;
}

// The screen of a lost line after the transfer box: the message at the
// cursor, then the help box with this run's fields.
void expectLostLineScreen(const std::string& out) {
  const auto rows = screenRows(out);
  ASSERT_GE(rows.size(), 16u) << out;
  std::u32string before;
  for (size_t i = 0; i + 10 < rows.size(); ++i) before += rows[i];
  const std::u32string message = decodeUtf8(kNotConnected);
  ASSERT_GE(before.size(), message.size());
  EXPECT_EQ(before.substr(before.size() - message.size()), message) << out;
  const std::u32string file =
      U"│ File: IMG.bin                            │ Len: 32768 │ EPROM: 27256 │ COM2 │";
  EXPECT_TRUE(rows[1] == file) << "the transfer box's File row";
  for (size_t i = 0; i < 10; ++i) {
    const std::u32string& want = i == 8 ? file : kHelpRows[i];
    EXPECT_TRUE(rows[rows.size() - 10 + i] == want) << "help box row " << i << ":\n" << out;
  }
}

TEST(TimeoutEndToEnd, APseudoTerminalWhoseFarEndReadsNothingIsLostAtTheLimit) {
  ScratchDir dir;
  FarEnd far;  // never read
  ASSERT_TRUE(far.ok()) << "no pseudo-terminal: " << std::strerror(errno);
  auto env = quietPorts(dir);
  env["TAVO_COM2"] = far.slave() + ",dsr=dtr";
  dir.write("IMG.bin", patternedImage(32768, 5));
  dir.write("tavo.set", earlierSettings());
  // The far end's buffers fill after some 20 KB of line time (1.8 s), then
  // nothing is taken for the 1.5 s of the limit.
  const Ended run =
      runFor(dir, {"--timeout", "1.5", "IMG", "/27256", "/2"}, env, milliseconds(30000));
  ASSERT_TRUE(run.status) << "still running after 30 s: " << run.err;
  EXPECT_EQ(*run.status, 1) << run.err;
  EXPECT_GE(far.unread(), 4000) << "the far end's buffer did not fill";
  EXPECT_GE(run.seconds, 1.5);
  expectLostLineScreen(run.out);
  EXPECT_EQ(run.err, "tavo: " + far.slave() +
                         ": no byte taken for 1.5 s (--timeout 1.5): the line is taken as lost\n");
  EXPECT_EQ(dir.read("tavo.set"), earlierSettings());
}

TEST(TimeoutEndToEnd, ATcpServerThatAcceptsAndNeverReadsIsLostAtTheLimit) {
  ScratchDir dir;
  DeafServer server;
  ASSERT_TRUE(server.ok()) << "no listening socket on 127.0.0.1: " << std::strerror(errno);
  const std::string line = "tcp://127.0.0.1:" + std::to_string(server.port());
  auto env = quietPorts(dir);
  env["TAVO_COM2"] = line + ",dsr=dtr";
  dir.write("IMG.bin", patternedImage(32768, 6));
  dir.write("tavo.set", earlierSettings());
  // Shorter than the network line's own 10 seconds: the limit given is the one.
  const Ended run = runFor(dir, {"--timeout=2", "IMG", "/27256", "/2"}, env, milliseconds(30000));
  ASSERT_TRUE(run.status) << "still running after 30 s: " << run.err;
  EXPECT_TRUE(server.accepted());
  EXPECT_EQ(*run.status, 1) << run.err;
  EXPECT_GE(run.seconds, 2.0);
  EXPECT_LT(run.seconds, 10.0) << "ended by the line's own limit, not the one given";
  expectLostLineScreen(run.out);
  EXPECT_EQ(run.err,
            "tavo: " + line + ": no byte taken for 2 s (--timeout 2): the line is taken as lost\n");
  EXPECT_EQ(dir.read("tavo.set"), earlierSettings());
}

// With --watch the limit holds for each load: the first fills the far end's
// buffer and is lost at the limit, the next (the image rewritten) is lost at
// the limit too, and Ctrl-C ends the watch as one whose last load failed.
TEST(TimeoutEndToEnd, WithWatchTheLimitHoldsForEachLoad) {
  ScratchDir dir;
  FarEnd far;  // never read
  ASSERT_TRUE(far.ok()) << "no pseudo-terminal: " << std::strerror(errno);
  auto env = quietPorts(dir);
  env["TAVO_COM2"] = far.slave() + ",dsr=dtr";
  dir.write("IMG.bin", patternedImage(32768, 7));
  dir.write("tavo.set", earlierSettings());
  const std::string outPath = dir.path().string() + ".stdout";
  const std::string errPath = dir.path().string() + ".stderr";
  const pid_t pid =
      startTavo(TAVO_BINARY, dir.path(), {"--watch", "--timeout", "1", "IMG", "/27256", "/2"}, env,
                outPath, errPath);
  const Folder outside(dir.path().parent_path());
  const std::string outName = dir.path().filename().string() + ".stdout";
  const std::string errName = dir.path().filename().string() + ".stderr";
  // The lines of the transcript, one a load, without their time.
  const auto loads = [&] {
    std::vector<std::string> lines;
    const std::string text = outside.readText(outName);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start).substr(std::min<size_t>(9, end - start)));
    }
    return lines;
  };
  const auto waitForLoads = [&](size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (loads().size() < count && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    return loads().size() >= count;
  };
  const bool first = waitForLoads(1);
  if (first) dir.write("IMG.bin", patternedImage(32768, 8));
  const bool second = first && waitForLoads(2);
  kill(pid, SIGINT);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  const std::vector<std::string> lines = loads();
  const std::string err = outside.readText(errName);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  ASSERT_TRUE(first) << "no load ended within 30 s: " << err;
  ASSERT_TRUE(second) << "the second load did not end within 30 s: " << err;
  EXPECT_EQ(exitStatusOf(wstatus), 130) << err;
  EXPECT_EQ(lines[0], std::string("load 1 IMG.bin: ") + kNotConnected);
  EXPECT_EQ(lines[1], std::string("load 2 IMG.bin: ") + kNotConnected);
  const std::string note =
      "tavo: " + far.slave() + ": no byte taken for 1 s (--timeout 1): the line is taken as lost\n";
  size_t notes = 0;
  for (size_t at = err.find(note); at != std::string::npos; at = err.find(note, at + 1)) ++notes;
  EXPECT_EQ(notes, 2u) << err;
  EXPECT_EQ(dir.read("tavo.set"), earlierSettings());
}

}  // namespace
}  // namespace tavo::testing
