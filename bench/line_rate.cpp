// Whole downloads of the real binary against the line's physical limit, on
// four lines: the simulator on a real-time wire (`sim:`), a pseudo-terminal
// wired with `,dsr=dtr`, whose far end this benchmark reads, and the same
// through ser2net on 127.0.0.1, as `tcp://` and as `rfc2217://` (each
// ser2net started here and stopped by its pid; without ser2net those rows
// fail and say so); then a bench machine's worth of lines at once: 16
// downloads of 32 KB started together, each as `rfc2217://` through its own
// connection of one ser2net onto its own pseudo-terminal, with the figures of
// each line against the targets of one network line at 32 KB.
//
//   line_rate TAVO_BINARY [RUNS] [net|farm]
//
// `net` runs the network lines alone (the one-line rows and the 16 lines),
// `farm` the 16 lines alone. Every far end that this benchmark reads must get
// the bytes that `sim:` gets for the same download, and each of the
// download's pauses must be a gap at least as long there: behind ser2net on a
// far UART at 115,200 baud fed by the arrivals, on the pseudo-terminal
// between arrivals; otherwise the row fails with a note.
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
//   pause+_ms    16 lines: the least that a pause's gap at the far end, in any
//                round, exceeded the pause by: at least 0
// and for the 16 lines, the worst line's figures and the CPU share of the one
// ser2net that carries them all, shown only.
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_run.h"
#include "support/json.h"

namespace {

using tavo::testing::Json;
using SteadyClock = std::chrono::steady_clock;

// Bytes that a read at the far end got, and when (steady clock, nanoseconds).
struct Arrival {
  int64_t ns;
  std::string bytes;
};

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
  bool timedOut = false;
};

std::map<std::string, std::string> portsWith(const std::filesystem::path& dir,
                                             const std::string& com2) {
  std::map<std::string, std::string> env;
  env["TAVO_COM2"] = com2;
  for (const char* n : {"1", "3", "4"}) env[std::string("TAVO_COM") + n] = (dir / "none").string();
  return env;
}

// The run's wall time from `start`, which the caller takes just before the start, to the
// moment it ends; its CPU time, peak memory and voluntary switches. A run still going after
// `timeoutSeconds` is killed, so that the benchmark always ends.
Measured awaitRun(pid_t pid, SteadyClock::time_point start, double timeoutSeconds) {
  Measured m;
  // By the system call: Debian 12's <sys/pidfd.h> declares its wrappers without C linkage.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                                      std::chrono::duration<double>(timeoutSeconds));
    int ready = 0;
    while (ready == 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) ready = 0;
    }
    if (ready == 0) {
      m.timedOut = true;
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }
    close(pidfd);
  }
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

std::string failureOf(const Measured& m, double timeoutSeconds) {
  if (m.timedOut) {
    return "a run did not end within " + std::to_string(static_cast<int>(timeoutSeconds)) +
           " s and was killed";
  }
  return "a run failed with status " + std::to_string(m.status);
}

Measured runIn(const std::filesystem::path& dir, const std::string& binary,
               const std::vector<std::string>& args, const std::string& com2,
               double timeoutSeconds) {
  const auto start = SteadyClock::now();
  const pid_t pid =
      tavo::testing::startTavo(binary, dir, args, portsWith(dir, com2), "/dev/null", "/dev/null");
  return awaitRun(pid, start, timeoutSeconds);
}

// The far end of a pseudo-terminal: reads everything that arrives and notes
// when the first and the last byte came, and when each read's bytes came.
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
    const std::lock_guard<std::mutex> hold(arrivalsLock_);
    arrivals_.clear();
    count_ = 0;
    firstNs_ = 0;
    lastNs_ = 0;
  }
  size_t count() const { return count_; }
  double spanSeconds() const { return static_cast<double>(lastNs_ - firstNs_) / 1e9; }
  std::vector<Arrival> arrivals() const {
    const std::lock_guard<std::mutex> hold(arrivalsLock_);
    return arrivals_;
  }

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
      const std::lock_guard<std::mutex> hold(arrivalsLock_);
      arrivals_.push_back({now, std::string(buffer, static_cast<size_t>(n))});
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
  mutable std::mutex arrivalsLock_;
  std::vector<Arrival> arrivals_;
};

// What the far end got: the bytes in order, and each idle stretch of more than 1 ms before a
// byte, in seconds, by the byte's index. Behind a server (`uart`), the far end is a UART at
// 115,200 baud 8N1 fed by the arrivals, as a server's far side is: a byte starts on its wire
// once it has arrived and the byte before it has left, so bytes handed over ahead of the
// wire do not count as pause. A pseudo-terminal read here has no wire behind it: its gaps
// are between arrivals, as the program's own pseudo-terminal test measures them.
struct FarWire {
  std::string bytes;
  std::map<size_t, double> gaps;
};
FarWire farWire(const std::vector<Arrival>& arrivals, bool uart) {
  FarWire wire;
  double end = -1;
  for (const Arrival& a : arrivals) {
    const double when = static_cast<double>(a.ns) / 1e9;
    for (const char b : a.bytes) {
      const double start = end < 0 ? when : std::max(when, end);
      if (end >= 0 && start - end > 0.001) wire.gaps[wire.bytes.size()] = start - end;
      wire.bytes.push_back(b);
      end = uart ? start + 10.0 / 115200.0 : when;
    }
  }
  return wire;
}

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

void writeImage(const std::filesystem::path& path, const Size& s) {
  std::vector<char> image(s.bytes);
  for (size_t i = 0; i < s.bytes; ++i) image[i] = static_cast<char>(i * 31 + 7);
  std::ofstream(path, std::ios::binary)
      .write(image.data(), static_cast<std::streamsize>(image.size()));
}

// What `sim:` receives for a size's download, which every other line's far end must get: the
// bytes, and each pause as the index of the byte after it and the pause's length.
struct Expected {
  std::string bytes;
  std::vector<std::pair<size_t, double>> pausesUs;
};
constexpr double kPausesUs[] = {500000, 196608, 65536};  // the pauses a run makes on the wire

Expected expectedFrom(const Json& report) {
  Expected e;
  const auto raw = tavo::testing::fromHex(report["bytes"].string);
  e.bytes.assign(raw.begin(), raw.end());
  for (const Json& gap : report["gaps"].array) {
    // The simulator's gap holds its pause and a little more: the longest pause that fits.
    double pause = 0;
    for (const double p : kPausesUs) {
      if (p <= gap[1].number) pause = std::max(pause, p);
    }
    if (pause > 0) e.pausesUs.emplace_back(static_cast<size_t>(gap[0].integer()), pause);
  }
  return e;
}

// The simulator's reading of each size, by type, made once.
class Expectations {
 public:
  Expectations(std::string binary, std::filesystem::path dir)
      : binary_(std::move(binary)), dir_(std::move(dir)) {}
  void keep(const Size& s, const Json& report) {
    if (!known_.count(s.type)) known_.emplace(s.type, expectedFrom(report));
  }
  // None when the simulator gave no report.
  const Expected* of(const Size& s) {
    if (!known_.count(s.type)) {
      const std::filesystem::path here = dir_ / (std::string("sim-") + s.type);
      std::filesystem::create_directories(here);
      writeImage(here / "IMG.bin", s);
      const std::string report = (here / "report.json").string();
      runIn(here, binary_, {"IMG", std::string("/") + s.type, "/2"}, "sim:" + report, 60);
      std::ifstream in(report);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      const auto parsed = Json::parse(text);
      if (!parsed) return nullptr;
      keep(s, *parsed);
    }
    return &known_.at(s.type);
  }

 private:
  std::string binary_;
  std::filesystem::path dir_;
  std::map<std::string, Expected> known_;
};

// What the far end got that `sim:` did not: a note for bytes that differ and for each pause
// that is not a gap of at least its length on the far wire. `leastMarginMs` becomes the
// least that a gap there exceeded its pause by.
std::vector<std::string> farEndNotes(const FarWire& wire, const Expected& expected,
                                     double& leastMarginMs) {
  std::vector<std::string> notes;
  if (wire.bytes != expected.bytes) {
    const auto differ = std::mismatch(wire.bytes.begin(), wire.bytes.end(), expected.bytes.begin(),
                                      expected.bytes.end());
    notes.push_back("the far end's bytes differ from sim:'s from byte " +
                    std::to_string(differ.first - wire.bytes.begin()) + " (" +
                    std::to_string(wire.bytes.size()) +
                    " bytes, sim: " + std::to_string(expected.bytes.size()) + ")");
  }
  for (const auto& [index, pauseUs] : expected.pausesUs) {
    const auto gap = wire.gaps.find(index);
    const double gapUs = gap == wire.gaps.end() ? 0 : gap->second * 1e6;
    leastMarginMs = std::min(leastMarginMs, (gapUs - pauseUs) / 1e3);
    if (gapUs < pauseUs) {
      notes.push_back("the pause of " + std::to_string(static_cast<long>(pauseUs)) +
                      " us before byte " + std::to_string(index) + " was a gap of " +
                      std::to_string(static_cast<long>(gapUs)) + " us at the far end");
    }
  }
  return notes;
}

// ser2net in the foreground on 127.0.0.1, one connection onto each pseudo-terminal given,
// started here and stopped by its pid.
class Ser2net {
 public:
  Ser2net(const std::filesystem::path& dir, const std::vector<std::string>& ptys, Line line) {
    ports_ = freePorts(ptys.size());
    if (ports_.size() != ptys.size()) return;
    const std::string accepter = line == Line::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp";
    const std::filesystem::path config = dir / "ser2net.yaml";
    {
      std::ofstream out(config);
      for (size_t i = 0; i < ptys.size(); ++i) {
        out << "connection: &line" << i + 1 << "\n  accepter: " << accepter << ",127.0.0.1,"
            << ports_[i] << "\n  connector: serialdev," << ptys[i] << ",115200n81\n";
      }
    }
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
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && !ports_.empty() && listening(); }
  int port(size_t line = 0) const { return ports_.at(line); }
  pid_t pid() const { return pid_; }
  // The server's CPU time so far, from the kernel's account of the process.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');  // the command's name may hold spaces
    if (name == std::string::npos) return 0;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  // Ports that nothing listens on, each held until all are chosen so that no two are one.
  static std::vector<int> freePorts(size_t count) {
    std::vector<int> sockets;
    std::vector<int> ports;
    for (size_t i = 0; i < count; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0) break;
      sockets.push_back(s);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof a;
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        break;
      }
      ports.push_back(ntohs(a.sin_port));
    }
    for (const int s : sockets) close(s);
    return ports;
  }
  // A listening socket on every port in the kernel's table: a connect would
  // take the server's one client place.
  bool listening() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::set<int> found;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;
      for (const int port : ports_) {
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, ":%04X", port);
        if (local.ends_with(wanted)) found.insert(port);
      }
    }
    return found.size() == ports_.size();
  }

  std::vector<int> ports_;
  pid_t pid_ = -1;
};

const char* check(bool met) {
  return met ? "pass" : "FAIL";
}

// Runs every size on one line; false when a target was missed.
bool runLine(Line line, const std::string& binary, const std::filesystem::path& dir, int runs,
             Expectations& expectations) {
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
    server = std::make_unique<Ser2net>(dir, std::vector<std::string>{far->path()}, line);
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
    writeImage(dir / "IMG.bin", s);
    const std::string report = (dir / "report.json").string();
    const std::string com2 = line == Line::Sim ? "sim:" + report : wiring;
    const double lineSeconds = static_cast<double>(s.lineBytes) * 10.0 / 115200.0;
    const double limit = kProbeSeconds + lineSeconds + s.pausesSeconds;
    const double timeout = 2 * limit + 10;
    const Expected* expected = far ? expectations.of(s) : nullptr;

    Measured best;
    best.wallSeconds = 1e9;
    best.cpuSeconds = 1e9;
    double side = 1e12;  // idle beyond the pauses, or the far end's lead in ms
    std::vector<std::string> notes;
    for (int run = 0; run < runs; ++run) {
      std::filesystem::remove(dir / "tavo.set");
      std::filesystem::remove(report);
      if (far) far->reset();
      const Measured m =
          runIn(dir, binary, {"IMG", std::string("/") + s.type, "/2"}, com2, timeout);
      if (m.status != 0) {
        notes.push_back(failureOf(m, timeout));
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
        expectations.keep(s, *parsed);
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
        if (!expected) {
          notes.push_back("sim: gave no report to compare the far end with");
        } else {
          double leastMarginMs = 1e12;
          for (auto& note :
               farEndNotes(farWire(far->arrivals(), server != nullptr), *expected, leastMarginMs)) {
            notes.push_back(std::move(note));
          }
        }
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

// A bench machine's worth of lines at once: kFarmLines downloads of 32 KB started together,
// each through its own connection of one ser2net onto its own pseudo-terminal, whose far
// end this benchmark reads. One server for every line, as a bench machine runs ser2net as
// its system service: one process and one event loop carry all the lines, which is the
// harder case for each line's timing. Per line, the best of `runs` rounds as on one line,
// and every pause of every round held at its far end. False when a target was missed.
constexpr size_t kFarmLines = 16;

bool runFarm(const std::string& binary, const std::filesystem::path& dir, int runs,
             Expectations& expectations) {
  const Size& s = kSizes[1];  // 32 KB, a 27256
  std::vector<std::unique_ptr<PtyFarEnd>> far;
  std::vector<std::string> ptys;
  for (size_t i = 0; i < kFarmLines; ++i) {
    far.push_back(std::make_unique<PtyFarEnd>());
    if (!far.back()->ok()) {
      std::printf("no pseudo-terminal could be opened for line %zu: FAIL\n", i + 1);
      return false;
    }
    ptys.push_back(far.back()->path());
  }
  Ser2net server(dir, ptys, Line::Rfc2217);
  if (!server.ok()) {
    std::printf("ser2net could not be started (scripts/install-deps.sh installs it): FAIL\n");
    return false;
  }
  const Expected* expected = expectations.of(s);
  if (!expected) {
    std::printf("sim: gave no report to compare the far ends with: FAIL\n");
    return false;
  }
  std::vector<std::filesystem::path> homes;
  for (size_t i = 0; i < kFarmLines; ++i) {
    homes.push_back(dir / ("farm-" + std::to_string(i + 1)));
    std::filesystem::create_directories(homes.back());
    writeImage(homes.back() / "IMG.bin", s);
  }
  const double lineSeconds = static_cast<double>(s.lineBytes) * 10.0 / 115200.0;
  const double limit = kProbeSeconds + lineSeconds + s.pausesSeconds;
  const double timeout = 2 * limit + 10;
  const double paced = static_cast<double>(s.lineBytes - 1) * 10.0 / 115200.0 + s.pausesSeconds;

  struct Figures {
    Measured best;
    double aheadMs = 1e12;        // the least lead of a round, as on one line
    double pauseMarginMs = 1e12;  // the least margin of any pause in any round
    std::vector<std::string> notes;
  };
  std::vector<Figures> lines(kFarmLines);
  for (auto& f : lines) {
    f.best.wallSeconds = 1e9;
    f.best.cpuSeconds = 1e9;
  }
  double serverCpuSeconds = 1e9;  // the least of a round
  double roundSeconds = 1e9;
  for (int round = 0; round < runs; ++round) {
    for (size_t i = 0; i < kFarmLines; ++i) {
      std::filesystem::remove(homes[i] / "tavo.set");
      far[i]->reset();
    }
    const double serverBefore = server.cpuSeconds();
    // Every process is started before any is waited for; each is waited for on its own
    // thread, so that its end is taken when it comes.
    std::vector<pid_t> pids(kFarmLines);
    std::vector<SteadyClock::time_point> starts(kFarmLines);
    for (size_t i = 0; i < kFarmLines; ++i) {
      const std::string wiring =
          "rfc2217://127.0.0.1:" + std::to_string(server.port(i)) + ",dsr=dtr";
      starts[i] = SteadyClock::now();
      pids[i] = tavo::testing::startTavo(binary, homes[i], {"IMG", std::string("/") + s.type, "/2"},
                                         portsWith(homes[i], wiring), "/dev/null", "/dev/null");
    }
    std::vector<Measured> measured(kFarmLines);
    {
      std::vector<std::thread> waiters;
      for (size_t i = 0; i < kFarmLines; ++i) {
        waiters.emplace_back([&, i] { measured[i] = awaitRun(pids[i], starts[i], timeout); });
      }
      for (auto& w : waiters) w.join();
    }
    double lastEnd = 0;
    for (size_t i = 0; i < kFarmLines; ++i) {
      lastEnd = std::max(lastEnd, std::chrono::duration<double>(starts[i] - starts[0]).count() +
                                      measured[i].wallSeconds);
    }
    roundSeconds = std::min(roundSeconds, lastEnd);
    serverCpuSeconds = std::min(serverCpuSeconds, server.cpuSeconds() - serverBefore);
    // The bytes leave the far ends' queues a moment after the processes end.
    for (int wait = 0; wait < 100; ++wait) {
      bool all = true;
      for (const auto& f : far) all = all && f->count() >= s.lineBytes;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (size_t i = 0; i < kFarmLines; ++i) {
      Figures& f = lines[i];
      const Measured& m = measured[i];
      if (m.status != 0) {
        f.notes.push_back(failureOf(m, timeout));
        continue;
      }
      if (far[i]->count() != s.lineBytes) {
        f.notes.push_back("the far end got " + std::to_string(far[i]->count()) + " bytes of " +
                          std::to_string(s.lineBytes));
      }
      f.aheadMs = std::min(f.aheadMs, (paced - far[i]->spanSeconds()) * 1e3);
      for (auto& note :
           farEndNotes(farWire(far[i]->arrivals(), true), *expected, f.pauseMarginMs)) {
        f.notes.push_back(std::move(note));
      }
      f.best.wallSeconds = std::min(f.best.wallSeconds, m.wallSeconds);
      f.best.cpuSeconds = std::min(f.best.cpuSeconds, m.cpuSeconds);
      f.best.peakKib = std::max(f.best.peakKib, m.peakKib);
      if (f.best.status != 0 || m.wakes < f.best.wakes) f.best.wakes = m.wakes;
      f.best.status = 0;
    }
  }

  std::printf("%-4s %6s %8s %8s %17s %8s %7s %14s %14s %12s %10s %7s  %s\n", "line", "port",
              "limit_s", "wall_s", "wall/limit<=1.01", "over_ms", "cpu_ms", "cpu/wall<0.5%",
              "wake/10ms<=0.5", "ahead_ms<=26", "pause+_ms", "rss_KiB", "result");
  auto mark = [](bool passed) { return passed ? '+' : '!'; };
  bool allMet = true;
  double worstWallRatio = 0;
  double worstCpuShare = 0;
  double worstWakes = 0;
  double worstAhead = -1e12;
  double leastPauseMarginMs = 1e12;
  long worstPeakKib = 0;
  size_t failed = 0;
  for (size_t i = 0; i < kFarmLines; ++i) {
    const Figures& f = lines[i];
    if (f.best.status != 0) {
      std::printf("%-4zu %6d download failed: FAIL\n", i + 1, server.port(i));
      for (const auto& note : f.notes) std::printf("       %s\n", note.c_str());
      allMet = false;
      ++failed;
      continue;
    }
    const double wallRatio = f.best.wallSeconds / limit;
    const double cpuShare = f.best.cpuSeconds / f.best.wallSeconds;
    const double wakesPer10ms = static_cast<double>(f.best.wakes) / (lineSeconds / 0.010);
    const bool wallMet = wallRatio <= kNetWallTarget;
    const bool cpuMet = cpuShare < kCpuTarget;
    const bool wakeMet = wakesPer10ms <= kWakeTarget;
    const bool aheadMet = f.aheadMs <= kAheadTargetMs;
    const bool pausesMet = f.pauseMarginMs >= 0;
    const bool rssMet = f.best.peakKib <= kPeakKibTarget;
    const bool met =
        wallMet && cpuMet && wakeMet && aheadMet && pausesMet && rssMet && f.notes.empty();
    std::printf(
        "%-4zu %6d %8.4f %8.4f %16.5f%c %8.2f %7.2f %12.3f%%%c %13.3f%c %11.1f%c %9.2f%c "
        "%6ld%c  %s\n",
        i + 1, server.port(i), limit, f.best.wallSeconds, wallRatio, mark(wallMet),
        (f.best.wallSeconds - limit) * 1e3, f.best.cpuSeconds * 1e3, 100 * cpuShare, mark(cpuMet),
        wakesPer10ms, mark(wakeMet), f.aheadMs, mark(aheadMet), f.pauseMarginMs, mark(pausesMet),
        f.best.peakKib, mark(rssMet), check(met));
    for (const auto& note : f.notes) std::printf("       %s\n", note.c_str());
    allMet = allMet && met;
    worstWallRatio = std::max(worstWallRatio, wallRatio);
    worstCpuShare = std::max(worstCpuShare, cpuShare);
    worstWakes = std::max(worstWakes, wakesPer10ms);
    worstAhead = std::max(worstAhead, f.aheadMs);
    leastPauseMarginMs = std::min(leastPauseMarginMs, f.pauseMarginMs);
    worstPeakKib = std::max(worstPeakKib, f.best.peakKib);
  }
  if (failed < kFarmLines) {
    std::printf(
        "worst of %zu lines: wall/limit %.5f, cpu/wall %.3f%%, wake/10ms %.3f, ahead %.1f ms, "
        "least pause margin %.2f ms, rss %ld KiB\n",
        kFarmLines - failed, worstWallRatio, 100 * worstCpuShare, worstWakes, worstAhead,
        leastPauseMarginMs, worstPeakKib);
  }
  std::printf(
      "ser2net (pid %d, one process for the %zu lines): %.0f ms of CPU in a round of %.2f s "
      "(the least of %d), %.1f %% of one core\n",
      static_cast<int>(server.pid()), kFarmLines, serverCpuSeconds * 1e3, roundSeconds, runs,
      100 * serverCpuSeconds / roundSeconds);
  std::printf("%zu lines at once: %s\n", kFarmLines, check(allMet));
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

enum class Mode { All, Net, Farm };

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: line_rate TAVO_BINARY [RUNS] [net|farm]\n");
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "net" && only != "farm") {
    std::fprintf(stderr, "line_rate: the third argument is net or farm, not %s\n", only.c_str());
    return 2;
  }
  const Mode mode = only == "net" ? Mode::Net : only == "farm" ? Mode::Farm : Mode::All;
  char pattern[] = "/tmp/tavo-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  Expectations expectations(binary, dir);

  std::printf("Targets: + met, ! missed, blank: shown only.\n");
  bool allMet = true;
  if (mode == Mode::All) {
    std::printf("== sim: on a real-time wire, best of %d runs per size\n", runs);
    allMet = runLine(Line::Sim, binary, dir, runs, expectations);
    std::printf("\n== a pseudo-terminal wired \"PATH,dsr=dtr\", best of %d runs per size\n", runs);
    allMet = runLine(Line::Pty, binary, dir, runs, expectations) && allMet;
  }
  if (mode != Mode::Farm) {
    std::printf(
        "\n== ser2net on 127.0.0.1 onto a pseudo-terminal, \"tcp://127.0.0.1:PORT,dsr=dtr\"\n");
    allMet = runLine(Line::Tcp, binary, dir, runs, expectations) && allMet;
    std::printf(
        "\n== ser2net on 127.0.0.1 onto a pseudo-terminal, \"rfc2217://127.0.0.1:PORT,dsr=dtr\"\n");
    allMet = runLine(Line::Rfc2217, binary, dir, runs, expectations) && allMet;
  }
  std::printf(
      "\n== %zu lines at once: one ser2net on 127.0.0.1 with a connection onto each of %zu "
      "pseudo-terminals, \"rfc2217://127.0.0.1:PORT,dsr=dtr\", a 27256 of 32768 bytes on "
      "each, best of %d rounds (load average: %s)\n",
      kFarmLines, kFarmLines, runs, loadAverage().c_str());
  allMet = runFarm(binary, dir, runs, expectations) && allMet;
  if (mode != Mode::All) {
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
    const Measured m = runIn(empty, binary, {"/?"}, (dir / "none").string(), 10);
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
