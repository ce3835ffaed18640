// Whole downloads of the real binary against the line's physical limit, on
// four lines: the simulator on a real-time wire (`sim:`), a pseudo-terminal
// wired with `,dsr=dtr`, whose far end this benchmark reads, and the same
// through ser2net on 127.0.0.1, as `tcp://` and as `rfc2217://` (each
// ser2net started here and stopped by its pid; without ser2net those rows
// fail and say so).
//
//   line_rate TAVO_BINARY [RUNS]
//
// The limit of a download is what the line cannot go faster than: the probe's
// wait for DSR, the bytes that the sequence puts on the line at 10 bits each
// at 115,200 baud, and the sequence's fixed pauses. Each size runs RUNS times
// (3 by default); the best wall time and the best CPU time are shown, so that
// a moment's load elsewhere on the machine does not count. Per row: the
// figures next to their targets, and pass or fail.
//
//   wall/limit   the process's wall time (start, probe, download, exit)
//                against the limit: at most 1.005, and 1.01 on a network line
//                at 32 KB and up (its connection and the server's answers, and
//                a margin before each pause for the far UART's clock); a
//                network line's 2 KB wall is shown only, as those fixed costs
//                are most of what a download that short has beside its limit
//   over_ms      the wall time beyond the limit, in milliseconds
//   cpu/wall     the process's CPU time against its wall time: under 0.5 %
//                for the 32 KB and 128 KB downloads
//   wake/10ms    the process's voluntary context switches per 10 ms of line
//                time, pauses and probe included: how often it woke up; at
//                most 0.5 (50 a second) for the 32 KB and 128 KB downloads
//   idle+_us     sim: the wire's idle time beyond the pauses, from the report
//   ahead_ms     pty and network: how much sooner the last byte reached the far end than
//                the line rate and the pauses allow, which is the queue
//                handed over ahead of the wire: at most 26 ms
//   rss_KiB      peak memory: at most 4 MiB
// Last, the time of `tavo /?`, best of 20, and what a rewrite of tavo.set
// costs on the disk the benchmark runs on, in its two halves: the temporary
// written and synced, which a run does while the line carries its last
// bytes, then the rename and the directory's sync, once the last byte has
// left. With the line's own time, the start, the exit and the second half
// make up a run, and at 2 KB the allowance of 0.5 % (2.54 ms) has to hold them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_run.h"
#include "support/json.h"

namespace {

using tavo::testing::Json;
using SteadyClock = std::chrono::steady_clock;

constexpr double kProbeSeconds = 0.065536;
constexpr double kWallTarget = 1.005;
constexpr double kNetWallTarget = 1.01;
constexpr size_t kNetWallFromBytes = 32768;  // a network line's wall is a target from this size
constexpr double kCpuTarget = 0.005;
constexpr double kWakeTarget = 0.5;  // per 10 ms of line time
constexpr double kAheadTargetMs = 26;
constexpr long kPeakKibTarget = 4096;
constexpr double kQuickRunTarget = 0.002;

struct Measured {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long peakKib = 0;
  long wakes = 0;
  int status = -1;
};

Measured runIn(const std::filesystem::path& dir, const std::string& binary,
               const std::vector<std::string>& args, const std::string& com2) {
  std::map<std::string, std::string> env;
  env["TAVO_COM2"] = com2;
  for (const char* n : {"1", "3", "4"}) env[std::string("TAVO_COM") + n] = (dir / "none").string();

  Measured m;
  const auto start = SteadyClock::now();
  const pid_t pid = tavo::testing::startTavo(binary, dir, args, env, "/dev/null", "/dev/null");
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  m.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peakKib = usage.ru_maxrss;
  m.wakes = usage.ru_nvcsw;
  m.status = tavo::testing::exitStatusOf(wstatus);
  return m;
}

// The far end of a pseudo-terminal: reads everything that arrives and notes
// when the first and the last byte came.
class PtyFarEnd {
 public:
  PtyFarEnd() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    reader_ = std::thread([this] { read(); });
  }
  ~PtyFarEnd() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Since the last reset: bytes, and the seconds from the first to the last.
  void reset() {
    count_ = 0;
    firstNs_ = 0;
    lastNs_ = 0;
  }
  size_t count() const { return count_; }
  double spanSeconds() const { return static_cast<double>(lastNs_ - firstNs_) / 1e9; }

 private:
  void read() {
    char buffer[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      const int ready = poll(&p, 1, 20);
      if (ready <= 0) continue;
      if ((p.revents & POLLIN) == 0) {
        // No slave open: nothing to read until the next run opens it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              SteadyClock::now().time_since_epoch())
                              .count();
      if (count_ == 0) firstNs_ = now;
      lastNs_ = now;
      count_ += static_cast<size_t>(n);
    }
  }

  int master_ = -1;
  std::string path_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> count_{0};
  std::atomic<int64_t> firstNs_{0};
  std::atomic<int64_t> lastNs_{0};
};

struct Size {
  const char* type;
  size_t bytes;
  size_t lineBytes;      // what the sequence puts on the line
  double pausesSeconds;  // the sequence's fixed pauses
  bool costTarget;       // CPU share and wake-ups are targets for this size
};

constexpr Size kSizes[] = {
    {"2716", 2048, 12 + 2 * 1030, 0.262144, false},
    {"27256", 32768, 12 + 32 * 1030, 0.262144, true},
    {"27512", 65536, 12 + 64 * 1030, 0.262144, false},
    {"27010", 131072, 14 + 128 * 1030, 0.393216, true},
};

enum class Line { Sim, Pty, Tcp, Rfc2217 };

// ser2net in the foreground on 127.0.0.1 onto a pseudo-terminal, started
// here and stopped by its pid.
class Ser2net {
 public:
  Ser2net(const std::filesystem::path& dir, const std::string& pty, Line line) {
    port_ = freePort();
    if (port_ == 0) return;
    const std::string accepter = line == Line::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp";
    const std::filesystem::path config = dir / "ser2net.yaml";
    std::ofstream(config) << "connection: &line\n  accepter: " << accepter << ",127.0.0.1," << port_
                          << "\n  connector: serialdev," << pty << ",115200n81\n";
    const std::string pidFile = (dir / "ser2net.pid").string();
    const std::string configText = config.string();
    pid_ = fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("ser2net", "ser2net", "-n", "-d", "-u", "-c", configText.c_str(), "-P",
             pidFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // ser2net never exits on a bad configuration: it just never listens.
    for (int i = 0; i < 200 && pid_ > 0 && !listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Ser2net() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && listening(); }
  int port() const { return port_; }

 private:
  static int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port = ntohs(a.sin_port);
    }
    close(s);
    return port;
  }
  // A listening socket on the port in the kernel's table: a connect would
  // take the server's one client place.
  bool listening() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port_);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(wanted)) return true;
    }
    return false;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

const char* check(bool met) {
  return met ? "pass" : "FAIL";
}

// Runs every size on one line; false when a target was missed.
bool runLine(Line line, const std::string& binary, const std::filesystem::path& dir, int runs) {
  PtyFarEnd* far = nullptr;
  std::unique_ptr<PtyFarEnd> pty;
  std::unique_ptr<Ser2net> server;
  std::string wiring;
  if (line != Line::Sim) {
    pty = std::make_unique<PtyFarEnd>();
    if (!pty->ok()) {
      std::printf("no pseudo-terminal could be opened: FAIL\n");
      return false;
    }
    far = pty.get();
    wiring = far->path() + ",dsr=dtr";
  }
  if (line == Line::Tcp || line == Line::Rfc2217) {
    server = std::make_unique<Ser2net>(dir, far->path(), line);
    if (!server->ok()) {
      std::printf("ser2net could not be started (scripts/install-deps.sh installs it): FAIL\n");
      return false;
    }
    wiring = std::string(line == Line::Tcp ? "tcp" : "rfc2217") +
             "://127.0.0.1:" + std::to_string(server->port()) + ",dsr=dtr";
  }
  const double wallTarget = server ? kNetWallTarget : kWallTarget;
  std::printf("%-6s %7s %8s %8s %17s %8s %7s %14s %14s %9s %7s  %s\n", "type", "bytes", "limit_s",
              "wall_s", server ? "wall/limit<=1.01" : "wall/limit<=1.005", "over_ms", "cpu_ms",
              "cpu/wall<0.5%", "wake/10ms<=0.5", line == Line::Sim ? "idle+_us" : "ahead_ms",
              "rss_KiB", "result");
  bool allMet = true;
  for (const Size& s : kSizes) {
    std::vector<char> image(s.bytes);
    for (size_t i = 0; i < s.bytes; ++i) image[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(dir / "IMG.bin", std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    const std::string report = (dir / "report.json").string();
    const std::string com2 = line == Line::Sim ? "sim:" + report : wiring;
    const double lineSeconds = static_cast<double>(s.lineBytes) * 10.0 / 115200.0;
    const double limit = kProbeSeconds + lineSeconds + s.pausesSeconds;

    Measured best;
    best.wallSeconds = 1e9;
    best.cpuSeconds = 1e9;
    double side = 1e12;  // idle beyond the pauses, or the far end's lead in ms
    std::vector<std::string> notes;
    for (int run = 0; run < runs; ++run) {
      std::filesystem::remove(dir / "tavo.set");
      std::filesystem::remove(report);
      if (far) far->reset();
      const Measured m = runIn(dir, binary, {"IMG", std::string("/") + s.type, "/2"}, com2);
      if (m.status != 0) {
        notes.push_back("a run failed with status " + std::to_string(m.status));
        continue;
      }
      if (line == Line::Sim) {
        std::ifstream in(report);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const auto parsed = Json::parse(text);
        if (!parsed) {
          notes.push_back("no report");
          continue;
        }
        side = std::min(side, (*parsed)["idle_us"].number - s.pausesSeconds * 1e6);
      } else {
        // The bytes leave the far end's queue a moment after the process ends.
        for (int i = 0; i < 100 && far->count() < s.lineBytes; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (far->count() != s.lineBytes) {
          notes.push_back("the far end got " + std::to_string(far->count()) + " bytes of " +
                          std::to_string(s.lineBytes));
        }
        const double paced =
            static_cast<double>(s.lineBytes - 1) * 10.0 / 115200.0 + s.pausesSeconds;
        side = std::min(side, (paced - far->spanSeconds()) * 1e3);
      }
      best.wallSeconds = std::min(best.wallSeconds, m.wallSeconds);
      best.cpuSeconds = std::min(best.cpuSeconds, m.cpuSeconds);
      best.peakKib = std::max(best.peakKib, m.peakKib);
      if (best.status != 0 || m.wakes < best.wakes) best.wakes = m.wakes;
      best.status = 0;
    }
    if (best.status != 0) {
      std::printf("%-6s %7zu download failed: FAIL\n", s.type, s.bytes);
      for (const auto& note : notes) std::printf("       %s\n", note.c_str());
      allMet = false;
      continue;
    }
    const double wallRatio = best.wallSeconds / limit;
    const double cpuShare = best.cpuSeconds / best.wallSeconds;
    const double wakesPer10ms = static_cast<double>(best.wakes) / (lineSeconds / 0.010);
    auto mark = [](bool applies, bool passed) { return !applies ? ' ' : passed ? '+' : '!'; };
    const bool wallApplies = !server || s.bytes >= kNetWallFromBytes;
    const bool wallMet = wallRatio <= wallTarget;
    const bool cpuMet = cpuShare < kCpuTarget;
    const bool wakeMet = wakesPer10ms <= kWakeTarget;
    const bool aheadMet = line == Line::Sim || side <= kAheadTargetMs;
    const bool rssMet = best.peakKib <= kPeakKibTarget;
    bool met = (wallMet || !wallApplies) && aheadMet && rssMet && notes.empty();
    if (s.costTarget) met = met && cpuMet && wakeMet;
    std::printf(
        "%-6s %7zu %8.4f %8.4f %16.5f%c %8.2f %7.2f %12.3f%%%c %13.2f%c %8.1f%c %6ld%c  %s\n",
        s.type, s.bytes, limit, best.wallSeconds, wallRatio, mark(wallApplies, wallMet),
        (best.wallSeconds - limit) * 1e3, best.cpuSeconds * 1e3, 100 * cpuShare,
        mark(s.costTarget, cpuMet), wakesPer10ms, mark(s.costTarget, wakeMet), side,
        mark(line != Line::Sim, aheadMet), best.peakKib, mark(true, rssMet), check(met));
    for (const auto& note : notes) std::printf("       %s\n", note.c_str());
    allMet = allMet && met;
  }
  return allMet;
}

// What the run does to keep the settings once the line is idle, in its two
// halves: a new file beside the old one and its bytes on the disk; then a
// rename over the old one and the directory on the disk. Seconds of each half, per try, each
// sorted.
struct Rewrites {
  std::vector<double> prepared;
  std::vector<double> committed;
};
Rewrites settingsRewrites(const std::filesystem::path& dir, int tries) {
  Rewrites seconds;
  const std::string target = (dir / "tavo.set").string();
  const char record[86] = {};
  for (int i = 0; i < tries; ++i) {
    std::string temporary = (dir / ".tavo-XXXXXX").string();
    const auto start = SteadyClock::now();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) break;
    bool ok = ::write(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record) &&
              fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    const auto ready = SteadyClock::now();
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      fsync(dirFd);
      close(dirFd);
    }
    close(fd);
    if (!ok) break;
    seconds.prepared.push_back(std::chrono::duration<double>(ready - start).count());
    seconds.committed.push_back(std::chrono::duration<double>(SteadyClock::now() - ready).count());
  }
  std::sort(seconds.prepared.begin(), seconds.prepared.end());
  std::sort(seconds.committed.begin(), seconds.committed.end());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: line_rate TAVO_BINARY [RUNS] [net]\n");
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool netOnly = argc > 3 && std::string(argv[3]) == "net";
  char pattern[] = "/tmp/tavo-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);

  std::printf("Targets: + met, ! missed, blank: shown only.\n");
  bool allMet = true;
  if (!netOnly) {
    std::printf("== sim: on a real-time wire, best of %d runs per size\n", runs);
    allMet = runLine(Line::Sim, binary, dir, runs);
    std::printf("\n== a pseudo-terminal wired \"PATH,dsr=dtr\", best of %d runs per size\n", runs);
    allMet = runLine(Line::Pty, binary, dir, runs) && allMet;
  }
  std::printf(
      "\n== ser2net on 127.0.0.1 onto a pseudo-terminal, \"tcp://127.0.0.1:PORT,dsr=dtr\"\n");
  allMet = runLine(Line::Tcp, binary, dir, runs) && allMet;
  std::printf(
      "\n== ser2net on 127.0.0.1 onto a pseudo-terminal, \"rfc2217://127.0.0.1:PORT,dsr=dtr\"\n");
  allMet = runLine(Line::Rfc2217, binary, dir, runs) && allMet;
  if (netOnly) {
    std::filesystem::remove_all(dir);
    std::printf(allMet ? "all targets met\n" : "some targets missed\n");
    return 0;
  }

  // `tavo /?` where nothing is set up yet: start, settings, parse, sizing, exit. (With a
  // port in tavo.set the run probes the emulator first, which takes 65.5 ms of waiting for DSR.)
  const std::filesystem::path empty = dir / "empty";
  std::filesystem::create_directory(empty);
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const Measured m = runIn(empty, binary, {"/?"}, (dir / "none").string());
    best = std::min(best, m.wallSeconds);
  }
  std::printf("\ntavo /? : %.2f ms (best of 20), target <= 2 ms: %s\n", best * 1e3,
              check(best <= kQuickRunTarget));
  // Besides the line: the process's start and end (about what `tavo /?` takes) and the
  // settings' rewrite once the line is idle, its second half; the first runs while the last
  // bytes leave. A 2 KB download has 2.54 ms for what is beside the line.
  const Rewrites rewrites = settingsRewrites(dir, 20);
  const auto show = [](const char* what, const std::vector<double>& s) {
    std::printf("tavo.set %s: best %.2f ms, median %.2f ms, worst %.2f ms of %zu\n", what,
                s.front() * 1e3, s[s.size() / 2] * 1e3, s.back() * 1e3, s.size());
  };
  if (!rewrites.prepared.empty()) {
    show("made ready (write, fsync)", rewrites.prepared);
    show("put in place (rename, fsync of the directory)", rewrites.committed);
    std::printf(
        "beside the line a run takes about %.2f ms (start, exit, the settings put in place, at "
        "best) of the 2.54 ms allowed at 2 KB\n",
        (best + rewrites.committed.front()) * 1e3);
  }
  std::filesystem::remove_all(dir);
  allMet = allMet && best <= kQuickRunTarget;
  std::printf(allMet ? "all targets met\n" : "some targets missed\n");
  return 0;
}
