// The program against serial drivers that no one here wrote: the Debian kernel in a virtual
// machine, whose 8250 driver drives QEMU's 16550A and whose USB serial driver drives QEMU's
// emulated USB adapter, while this process reads the far side of each line.
//
// One guest runs every case of the table in turn (guest_init.sh). The host listens on a Unix
// socket for each line before the machine starts, timestamps every byte that arrives, and cuts
// the stream into runs by the markers the guest writes on its console. Each run's bytes are
// decoded by the simulator (tavo_capture) and set against the same command run here through
// sim:, so that one decoder judges the simulated line and the real one.
//
// The virtual lines do not pace at the baud rate, so only the pauses of a download are timed:
// each must be a gap of at least its length between arrivals. The two timed lines end in TCP
// sockets on 127.0.0.1, whose kernel stamps each segment as QEMU sends it, so that a read this
// process makes late never moves an arrival.
//
// The guest is also a bench machine: once its own runs are done, ser2net (Debian's, with its
// libraries) serves the 16550A at 0x2F8 over RFC 2217 on QEMU's user network, forwarded to a
// port on 127.0.0.1 here, and this machine's build runs the same cases through it while the
// far wire of that UART is stamped as before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "port/net/telnet.h"
#include "sim/capture.h"
#include "support/binary_run.h"
#include "support/json.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// The lines and the cases.

enum class Line { Uart, Usb, DsrLow, Console, NoUart, Ser2net };

struct LineWiring {
  Line line;
  const char* name;
  int com;               // the COM port the run uses
  const char* guestEnv;  // the guest's wiring of that port, "-" for its default
};

// COM2 to COM4 keep their default devices, /dev/ttyS1 to /dev/ttyS3; the USB adapter is wired
// to COM2 so that the run and its screen are the same as on /dev/ttyS1.
const LineWiring kLines[] = {
    {Line::Uart, "ttyS1", 2, "-"},  // QEMU's 16550A at 0x2F8, a socket behind it
    {Line::Usb, "ttyUSB0", 2, "TAVO_COM2=/dev/ttyUSB0"},  // QEMU's USB serial adapter
    {Line::DsrLow, "ttyS2", 3, "-"},   // a 16550A at 0x3E8 whose DSR reads 0 (a host pty)
    {Line::Console, "ttyS0", 1, "-"},  // the guest's console
    {Line::NoUart, "ttyS3", 4, "-"},   // 0x2E8: no UART there
    // ser2net in the guest on ttyS1, reached from here: this machine's build runs the case.
    {Line::Ser2net, "ser2net", 2, "-"},
};

const LineWiring& wiringOf(Line line) {
  for (const auto& w : kLines) {
    if (w.line == line) return w;
  }
  std::abort();
}

// The lines whose far side this process reads.
constexpr Line kReadLines[] = {Line::Uart, Line::Usb, Line::DsrLow};

// The far wire a run's bytes arrive on: ser2net's are the 16550A's at 0x2F8.
Line farLineOf(Line line) {
  return line == Line::Ser2net ? Line::Uart : line;
}

enum class Outcome { Download, Command, Refused };
enum class Disk { Memory, Slow };

// A pause of the download: the stream index of the byte after it, and its length.
struct Pause {
  size_t index;
  uint64_t us;
};

constexpr uint64_t kFirstPause = 196'608;
constexpr uint64_t kPause = 65'536;
constexpr size_t kBlockFrame = 1'030;
const std::vector<Pause> kNormalPauses = {{2, kFirstPause}, {8, kPause}};
const std::vector<Pause> kTwoBankPauses = {
    {2, kFirstPause}, {6, kPause}, {8, kPause}, {8 + 64 * kBlockFrame + 2, kPause}};
const std::vector<Pause> kMirrorPauses = {{2, kFirstPause}};

// On the slow disk one write takes a quarter of a second; a stall that long anywhere but at a
// pause is the line waiting for the disk.
constexpr uint64_t kDiskStallUs = 250'000;

struct PeerCase {
  const char* name;
  std::vector<Line> lines;
  Outcome outcome;
  size_t imageSize;
  // Downloads: the options after the file name; commands: the command. The port is the
  // line's, given on the command line for a download and in tavo.set for a command.
  const char* options;
  std::vector<Pause> pauses;
  Disk disk = Disk::Memory;
  const char* reason = "";  // refusals: the line on standard error
};

// Downloads and commands go over both lines the program can use in the guest, and over the
// guest's ser2net from here.
const std::vector<Line> kEveryLine = {Line::Uart, Line::Usb, Line::Ser2net};
constexpr Outcome kDownload = Outcome::Download;
constexpr Outcome kCommand = Outcome::Command;
constexpr Outcome kRefused = Outcome::Refused;

// clang-format off
const std::vector<PeerCase> kCases = {
    {"Download2716",               kEveryLine, kDownload, 2'048,   "/2716",    kNormalPauses},
    {"Download27256",              kEveryLine, kDownload, 32'768,  "/27256",   kNormalPauses},
    {"Download27010Of100000Bytes", kEveryLine, kDownload, 100'000, "/27010",   kTwoBankPauses},
    {"Download27010Of128K",        kEveryLine, kDownload, 131'072, "/27010",   kTwoBankPauses},
    {"MirrorMode2716",             kEveryLine, kDownload, 1'000,   "/2716 /A", kMirrorPauses},
    {"ResetPulse",                 kEveryLine, kCommand,  2'048,   "/R",       {}},
    {"DisableTarget",              kEveryLine, kCommand,  2'048,   "/D",       {}},
    {"EnableTarget",               kEveryLine, kCommand,  2'048,   "/E",       {}},
    {"ClearEmulator",              kEveryLine, kCommand,  2'048,   "/F",       {}},
    {"DownloadOnASlowDisk",        {Line::Uart}, kDownload, 2'048, "/2716", kNormalPauses,
     Disk::Slow},
    {"DsrLow",                     {Line::DsrLow},  kRefused, 2'048, "/2716", {}},
    {"SystemConsole",              {Line::Console}, kRefused, 2'048, "/2716", {}, Disk::Memory,
     "tavo: /dev/ttyS0: the system console, refused"},
    {"NoUart",                     {Line::NoUart},  kRefused, 2'048, "/2716", {}, Disk::Memory,
     "tavo: /dev/ttyS3: no UART behind this device node"},
};
// clang-format on

// tavo --ports in the guest, which opens none of its lines.
constexpr const char* kPortsRun = "PortsListing";

// What the guest's ser2net tells of its 16550A's shift register once a client asks for it
// (SET-LINESTATE-MASK), by version as measured on this wire. Where it tells the register empty
// after the bytes (NOTIFY-LINESTATE), TAVO times each pause from that notice; where it does not,
// on the line clock and its margin. Either way a pause on the far wire is at least its length,
// and longer only by the margin and the way through the guest.
struct BenchServer {
  const char* version;  // major.minor
  bool answersMask;     // answers SET-LINESTATE-MASK as RFC 2217 has it
  bool tellsEmpty;
};
const BenchServer kBenchServers[] = {
    // Sends NOTIFY-LINESTATE 0x00 once, before any data, and never the register empty.
    {"4.3", false, false},
    // Answers the mask and sends no NOTIFY-LINESTATE at all.
    {"4.6", true, false},
};
// The line clock's margin: 2 ms and 1/400 of the line time since the wire was idle.
constexpr uint64_t kClockMarginUs = 2'000;
constexpr uint64_t kClockShare = 400;
// 115,200 baud 8N1: ten bits a frame.
constexpr double kFrameUs = 10.0 * 1e6 / 115'200;

const BenchServer* benchServerOf(const std::string& version) {
  for (const auto& b : kBenchServers) {
    const std::string v = b.version;
    if (version.rfind(v + ".", 0) == 0 || version == v) return &b;
  }
  return nullptr;
}

// The probe's own bytes on the far wire, before the cases.
constexpr const char* kProbeRun = "LinestateProbe_ser2net";

// One case on one line.
struct PeerRun {
  const PeerCase* c;
  Line line;
  std::string id() const { return std::string(c->name) + "_" + wiringOf(line).name; }
};

std::vector<PeerRun> allRuns() {
  std::vector<PeerRun> runs;
  for (const auto& c : kCases) {
    for (Line line : c.lines) runs.push_back({&c, line});
  }
  return runs;
}

Bytes imageOf(const PeerCase& c) {
  Bytes bytes(c.imageSize);
  uint32_t x = static_cast<uint32_t>(c.imageSize) * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// tavo.set naming IMG.bin as a 2716 on the line's port, for the commands.
Bytes settingsFor(int com) {
  static constexpr uint16_t kPortFields[] = {0x3F0, 0x2F0, 0x3E0, 0x2E0};
  const uint16_t port = kPortFields[com - 1];
  Bytes record = {static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)};
  const std::string name = "IMG.bin";
  record.insert(record.end(), name.begin(), name.end());
  record.resize(82, 0x00);
  record.insert(record.end(), {static_cast<uint8_t>(name.size()), 0x00, 0x00, 0x01});
  return record;
}

std::vector<std::string> argsOf(const PeerCase& c, int com) {
  std::vector<std::string> args;
  if (c.outcome != Outcome::Command) args.push_back("IMG");
  std::istringstream options(c.options);
  for (std::string o; options >> o;) args.push_back(o);
  if (c.outcome != Outcome::Command) args.push_back("/" + std::to_string(com));
  return args;
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

uint64_t nowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

std::string env(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string textOfHex(const std::string& hex) {
  const Bytes b = fromHex(hex);
  return {b.begin(), b.end()};
}

bool runShell(const std::string& command, std::string& error) {
  const int status = std::system(command.c_str());
  if (status == 0) return true;
  error = "failed (" + std::to_string(status) + "): " + command;
  return false;
}

int listenOn(const fs::path& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    error = path.string() + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A TCP listener on 127.0.0.1 at a port the system chooses; each connection it accepts has
// the kernel's arrival times. The port is in `port`.
int listenOnLoopback(uint16_t& port, std::string& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const int on = 1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || listen(fd, 1) != 0) {
    error = std::string("a listener on 127.0.0.1: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The kernel stamps arrivals on the real-time clock: moved onto the clock of nowUs with one
// offset taken once, so that their order stays as the kernel saw it.
uint64_t onMonotonicClock(const timespec& real) {
  static const int64_t offsetUs = [] {
    timespec r{};
    clock_gettime(CLOCK_REALTIME, &r);
    const uint64_t mono = nowUs();
    return static_cast<int64_t>(r.tv_sec) * 1'000'000 + r.tv_nsec / 1000 -
           static_cast<int64_t>(mono);
  }();
  return static_cast<uint64_t>(static_cast<int64_t>(real.tv_sec) * 1'000'000 + real.tv_nsec / 1000 -
                               offsetUs);
}

// Reads up to `size` bytes and when the last segment read arrived, by the kernel's stamp;
// `stamped` is false where the kernel gave none (`at` is then now). Returns what read does.
ssize_t readStamped(int fd, char* buffer, size_t size, uint64_t& at, bool& stamped) {
  iovec part{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, 0);
  at = nowUs();
  stamped = false;
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    at = std::min(at, onMonotonicClock(ts));
    stamped = true;
  }
  return n;
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---------------------------------------------------------------------------------------------
// The guest.

struct GuestRun {
  bool begun = false;
  bool ended = false;
  int status = -1;
  std::string out, err;
  std::optional<Bytes> settings;
  uint64_t beginUs = 0, endUs = 0;
  std::map<Line, std::vector<CaptureChunk>> captured;
  std::optional<Json> report;  // the decoded capture of the run's own line
};

struct HostRun {
  int status = -1;
  std::string out, err;
  std::optional<Bytes> settings;
  std::optional<Json> report;  // sim:'s report
};

// What a client that asks for the shift register's notices hears from the server.
struct LinestateProbe {
  std::string error;  // empty when the probe ran
  bool maskAnswered = false;
  std::vector<uint8_t> answers;  // the COM-PORT-OPTION commands the server sent, but notices
  // NOTIFY-LINESTATE: microseconds from the probe's data bytes (negative: before them) and the
  // line state.
  std::vector<std::pair<int64_t, uint8_t>> notices;
  bool tellsEmptyAfterData() const {
    return std::any_of(notices.begin(), notices.end(), [](const auto& n) {
      return n.first >= 0 && (n.second & telnet::kLineShiftEmpty) != 0;
    });
  }
  std::string text() const {
    if (!error.empty()) return "no probe: " + error;
    std::ostringstream out;
    out << (maskAnswered ? "answers" : "does not answer") << " SET-LINESTATE-MASK (it sent";
    for (uint8_t a : answers) out << " " << int{a};
    out << "), ";
    if (notices.empty()) out << "sends no NOTIFY-LINESTATE";
    for (size_t i = 0; i < notices.size(); ++i) {
      char value[8];
      std::snprintf(value, sizeof value, "0x%02x", notices[i].second);
      out << (i ? ", " : "NOTIFY-LINESTATE ") << value << " at " << notices[i].first / 1000
          << " ms";
    }
    if (!notices.empty()) out << " from the data";
    return out.str();
  }
};

struct PeerResults {
  std::string failure;       // why the guest could not be run, empty when it was
  std::string benchVersion;  // the guest's ser2net, "none" where it did not start
  std::string benchFailure;  // why the runs through it could not be made
  LinestateProbe probe;
  std::string accel;
  std::string reader;         // how promptly arrivals were read
  size_t unstampedReads = 0;  // reads of a timed line that the kernel gave no arrival time
  double bootSeconds = 0, casesSeconds = 0;
  std::map<std::string, std::string> modemLines;  // device: what it reports
  std::map<Line, size_t> strayBytes;              // bytes outside any run
  std::vector<std::string> guestFailures;
  std::map<std::string, GuestRun> guest;       // by run id
  std::map<std::string, HostRun> host;         // by case name
  std::map<std::string, Bytes> settingsGiven;  // by run id: tavo.set before the run
};

PeerResults& results() {
  static PeerResults r;
  return r;
}

// The far end timestamps what arrives when it arrives: a read that comes late makes the gap
// before it look longer and the gap after it shorter. So while the guest runs, this process
// is woken before ordinary work where the system lets it (root may; elsewhere it stays as it
// is). Its own work is short reads; the machine and every other process keep the usual
// scheduling.
const char* promptReader(bool on) {
  sched_param param{};
  param.sched_priority = on ? 10 : 0;
  if (sched_setscheduler(0, on ? SCHED_FIFO : SCHED_OTHER, &param) == 0 && on) {
    return "real-time priority";
  }
  if (!on) {
    setpriority(PRIO_PROCESS, 0, 0);
    return "";
  }
  return setpriority(PRIO_PROCESS, 0, -20) == 0 ? "nice -20" : "normal priority (not permitted)";
}

// The telnet stream a server sends: its option requests and its subnegotiations.
struct TelnetReader {
  Bytes pending;
  std::vector<std::pair<uint8_t, uint8_t>> requests;  // verb, option
  std::vector<Bytes> subnegotiations;
  void feed(const uint8_t* data, size_t size) {
    using namespace telnet;
    pending.insert(pending.end(), data, data + size);
    size_t i = 0;
    while (i < pending.size()) {
      if (pending[i] != kIac) {
        ++i;  // data: none is expected, the far end of the UART sends nothing
        continue;
      }
      if (i + 1 >= pending.size()) break;
      const uint8_t verb = pending[i + 1];
      if (verb >= kWill && verb <= kDont) {
        if (i + 2 >= pending.size()) break;
        requests.push_back({verb, pending[i + 2]});
        i += 3;
        continue;
      }
      if (verb != kSb) {
        i += 2;
        continue;
      }
      Bytes body;
      size_t j = i + 2;
      bool complete = false;
      while (j + 1 < pending.size()) {
        if (pending[j] == kIac && pending[j + 1] == kSe) {
          complete = true;
          break;
        }
        body.push_back(pending[j]);
        j += pending[j] == kIac && pending[j + 1] == kIac ? 2 : 1;
      }
      if (!complete) break;
      subnegotiations.push_back(std::move(body));
      i = j + 2;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

// Connects to the RFC 2217 server at 127.0.0.1:`port`, asks for notices of its UART's shift
// register, sends a few bytes and listens for a second and a half. QEMU takes a connection for
// the guest and closes it where nothing listens there yet, so it is tried again for 10 s.
LinestateProbe probeLinestate(uint16_t port, size_t dataBytes) {
  using namespace telnet;
  LinestateProbe probe;
  TelnetReader reader;
  int fd = -1;
  auto sendAll = [&](const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  // Reads what comes within `ms`; false when the server closed.
  auto readFor = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return true;
    uint8_t buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reader.feed(buffer, static_cast<size_t>(n));
    return true;
  };
  const uint64_t giveUp = nowUs() + 10'000'000;
  for (;;) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool open = fd >= 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                sendAll({kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kComPort});
    const uint64_t answerBy = nowUs() + 2'000'000;
    while (open && reader.requests.empty() && nowUs() < answerBy) open = readFor(100);
    if (open && !reader.requests.empty()) break;
    if (fd >= 0) close(fd);
    fd = -1;
    reader = TelnetReader();
    if (nowUs() > giveUp) {
      probe.error =
          "no RFC 2217 server answered on 127.0.0.1:" + std::to_string(port) + " within 10 s";
      return probe;
    }
    usleep(200'000);
  }
  // Requests for anything but binary transmission and the COM port option are declined.
  size_t answered = 0;
  auto answerRequests = [&] {
    for (; answered < reader.requests.size(); ++answered) {
      const auto [verb, option] = reader.requests[answered];
      if (option == kBinary || option == kComPort) continue;
      if (verb == kDo) sendAll({kIac, kWont, option});
      if (verb == kWill) sendAll({kIac, kDont, option});
    }
  };
  auto serverSaid = [&](uint8_t command) {
    return std::any_of(
        reader.subnegotiations.begin(), reader.subnegotiations.end(),
        [&](const Bytes& b) { return b.size() >= 2 && b[0] == kComPort && b[1] == command; });
  };
  bool open = true;
  const auto collect = [&](int ms) {
    const uint64_t until = nowUs() + static_cast<uint64_t>(ms) * 1000;
    while (open && nowUs() < until) {
      open = readFor(20);
      answerRequests();
      for (const Bytes& b : reader.subnegotiations) {
        if (b.size() >= 3 && b[0] == kComPort && b[1] == kServerReply + kNotifyLinestate) {
          probe.notices.push_back({static_cast<int64_t>(nowUs()), b[2]});
        }
      }
      std::erase_if(reader.subnegotiations, [](const Bytes& b) {
        return b.size() >= 2 && b[0] == kComPort && b[1] == kServerReply + kNotifyLinestate;
      });
    }
  };
  answerRequests();
  sendAll({kIac, kSb, kComPort, kSetLinestateMask, kLineShiftEmpty, kIac, kSe, kIac, kSb, kComPort,
           kSetBaudrate, 0x00, 0x01, 0xC2, 0x00, kIac, kSe});
  for (const uint64_t by = nowUs() + 2'000'000;
       open && nowUs() < by && !serverSaid(kServerReply + kSetBaudrate);) {
    collect(20);
  }
  const auto dataAt = static_cast<int64_t>(nowUs());
  sendAll(Bytes(dataBytes, 0x55));
  collect(1'500);
  probe.maskAnswered = serverSaid(kServerReply + kSetLinestateMask);
  for (const Bytes& b : reader.subnegotiations) {
    if (b.size() >= 2 && b[0] == kComPort) probe.answers.push_back(b[1]);
  }
  for (auto& n : probe.notices) n.first -= dataAt;
  if (!open) probe.error = "the server closed the connection";
  close(fd);
  return probe;
}

class Qemu {
 public:
  ~Qemu() { stop(); }
  bool start(const std::vector<std::string>& args, const fs::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      promptReader(false);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Waits up to `ms` for the machine to power off, then ends it.
  void stop(int ms = 0) {
    for (int waited = 0; waited < ms && !exited(); waited += 50) usleep(50'000);
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) close(fd);
    fd = f;
  }
};

// ser2net's port in the guest.
constexpr int kBenchGuestPort = 2217;

class GuestMachine {
 public:
  GuestMachine() : r_(results()) {}
  void runAll() {
    std::string error;
    if (!prepare(error)) {
      r_.failure = error;
    } else {
      r_.reader = promptReader(true);
      if (!boot(error) || !runCases(error)) r_.failure = error;
      promptReader(false);
    }
    qemu_.stop(10'000);
    decodeCaptures();
  }

 private:
  bool prepare(std::string& error) {
    const char* needed[] = {"TAVO_PEER_WORK", "TAVO_PEER_GUEST_TAVO", "TAVO_PEER_MODEM_LINES",
                            "TAVO_PEER_INIT", "TAVO_PEER_BUSYBOX",    "TAVO_PEER_SER2NET_ROOT"};
    for (const char* n : needed) {
      if (env(n).empty()) {
        error = std::string(n) + " is not set: run the peer test through tests/peer/run_peer.sh";
        return false;
      }
    }
    work_ = env("TAVO_PEER_WORK");
    std::error_code ignored;
    fs::remove_all(work_, ignored);
    fs::create_directories(work_ / "root" / "peer" / "modules");
    if (!findKernel(error)) return false;

    // The guest's files: the case list and each case's directory.
    const fs::path peer = work_ / "root" / "peer";
    std::ofstream list(peer / "cases.list");
    for (const PeerRun& run : allRuns()) {
      const LineWiring& w = wiringOf(run.line);
      if (run.c->outcome == Outcome::Command) r_.settingsGiven[run.id()] = settingsFor(w.com);
      if (run.line == Line::Ser2net) continue;  // run here, through the guest's ser2net
      const fs::path dir = peer / "cases" / run.id();
      fs::create_directories(dir);
      writeFile(dir / "IMG.bin", imageOf(*run.c));
      if (run.c->outcome == Outcome::Command) writeFile(dir / "tavo.set", settingsFor(w.com));
      list << run.id() << ' ' << (run.c->disk == Disk::Slow ? "slow" : "memory") << ' '
           << w.guestEnv;
      for (const auto& a : argsOf(*run.c, w.com)) list << ' ' << a;
      list << '\n';
    }
    // The listing of the guest's serial lines, with the USB adapter wired to COM2.
    fs::create_directories(peer / "cases" / kPortsRun);
    writeFile(peer / "cases" / kPortsRun / "IMG.bin", Bytes(1, 0xFF));
    list << kPortsRun << " memory TAVO_COM2=/dev/ttyUSB0 --ports\n";
    list.close();
    startHostRuns();

    // Programs, the drivers the USB line and the slow disk need, and the first process.
    const fs::path root = work_ / "root";
    for (const char* d : {"bin", "dev", "proc", "sys", "tmp"}) fs::create_directories(root / d);
    fs::copy_file(env("TAVO_PEER_BUSYBOX"), root / "bin" / "busybox");
    fs::copy_file(env("TAVO_PEER_GUEST_TAVO"), peer / "tavo");
    fs::copy_file(env("TAVO_PEER_MODEM_LINES"), peer / "modem_lines");
    fs::copy_file(env("TAVO_PEER_INIT"), root / "init");
    fs::permissions(root / "init", fs::perms::owner_all, fs::perm_options::add);
    // ser2net and what it loads, at their own paths; one client at a time, as on a bench.
    fs::copy(env("TAVO_PEER_SER2NET_ROOT"), root,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, error_);
    if (error_) {
      error = "cannot copy ser2net's files: " + error_.message();
      return false;
    }
    std::ofstream(peer / "ser2net.yaml") << "%YAML 1.1\n"
                                            "---\n"
                                            "connection: &bench\n"
                                            "  accepter: telnet(rfc2217),tcp,"
                                         << kBenchGuestPort
                                         << "\n"
                                            "  connector: serialdev,/dev/ttyS1,115200n81\n"
                                            "  options:\n"
                                            "    max-connections: 1\n";
    if (!addModules(peer, error)) return false;
    if (!runShell("cd '" + root.string() +
                      "' && find . | cpio -o -H newc --quiet | gzip -1 > ../initrd.gz",
                  error)) {
      return false;
    }
    // The slow disk: FAT on a raw image; QEMU lets four writes a second through.
    if (!runShell("truncate -s 8M '" + (work_ / "slow.img").string() + "' && '" +
                      env("TAVO_PEER_BUSYBOX") + "' mkdosfs '" + (work_ / "slow.img").string() +
                      "' 8192 > /dev/null",
                  error)) {
      return false;
    }
    return true;
  }

  bool findKernel(std::string& error) {
    std::string best;
    for (const auto& entry : fs::directory_iterator("/boot", error_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("vmlinuz-", 0) != 0) continue;
      const std::string version = name.substr(8);
      if (fs::exists("/lib/modules/" + version + "/modules.dep") && version > best) {
        best = version;
      }
    }
    if (best.empty()) {
      error = "no kernel in /boot with its modules in /lib/modules (package linux-image-amd64)";
      return false;
    }
    kernel_ = "/boot/vmlinuz-" + best;
    modules_ = "/lib/modules/" + best;
    return true;
  }

  // The modules and everything they depend on, in the order they load. A driver the kernel has
  // built in (Debian 13's virtio_pci) needs nothing loaded; one that is neither loadable nor
  // built in is named.
  bool addModules(const fs::path& peer, std::string& error) {
    // Module names are the same with '-' or '_': xhci-pci.ko is the module xhci_pci.
    auto nameOf = [](const std::string& path) {
      std::string n = fs::path(path).filename().string();
      n = n.substr(0, n.find(".ko"));
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    };
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> deps;  // name: file
    std::ifstream dep(modules_ / "modules.dep");
    for (std::string line; std::getline(dep, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream rest(line.substr(colon + 1));
      std::vector<std::string> needs;
      for (std::string d; rest >> d;) needs.push_back(nameOf(d));
      deps[nameOf(line.substr(0, colon))] = {line.substr(0, colon), needs};
    }
    // Built in: one path a line in modules.builtin, and "name.key=value" entries separated by
    // NULs in modules.builtin.modinfo (a kernel may ship either).
    std::set<std::string> builtin;
    std::ifstream listed(modules_ / "modules.builtin");
    for (std::string line; std::getline(listed, line);) {
      if (!line.empty()) builtin.insert(nameOf(line));
    }
    std::ifstream modinfo(modules_ / "modules.builtin.modinfo", std::ios::binary);
    for (std::string entry; std::getline(modinfo, entry, '\0');) {
      const size_t dot = entry.find('.');
      if (dot == std::string::npos || dot == 0) continue;
      std::string n = entry.substr(0, dot);
      std::replace(n.begin(), n.end(), '-', '_');
      builtin.insert(n);
    }
    std::vector<std::string> order;
    std::set<std::string> seen;
    std::function<bool(const std::string&)> visit = [&](const std::string& m) {
      if (seen.count(m)) return true;
      seen.insert(m);
      auto it = deps.find(m);
      if (it == deps.end()) {
        if (builtin.count(m)) return true;
        error = "module " + m + " is neither in " + (modules_ / "modules.dep").string() +
                " nor built in (" + (modules_ / "modules.builtin").string() + ", " +
                (modules_ / "modules.builtin.modinfo").string() + ")";
        return false;
      }
      const auto& needs = it->second.second;
      for (auto d = needs.rbegin(); d != needs.rend(); ++d) {
        if (!visit(*d)) return false;
      }
      // The file keeps its suffix (.ko, .ko.xz): the guest's insmod reads it as it comes.
      const std::string given = fs::path(it->second.first).filename().string();
      const std::string file = m + given.substr(given.find(".ko"));
      order.push_back(file);
      fs::copy_file(modules_ / it->second.first, peer / "modules" / file);
      return true;
    };
    // The USB adapter behind an xHCI controller; the slow disk: virtio, FAT; the network card.
    for (const char* m : {"xhci_pci", "ftdi_sio", "virtio_pci", "virtio_blk", "vfat", "nls_cp437",
                          "nls_ascii", "nls_utf8", "virtio_net"}) {
      if (!visit(m)) return false;
    }
    std::ofstream out(peer / "modules.order");
    for (const auto& m : order) out << m << '\n';
    return true;
  }

  // The same commands on this machine through sim:, started now so that they run while the
  // guest boots.
  void startHostRuns() {
    for (const auto& c : kCases) {
      auto dir = std::make_shared<ScratchDir>();
      const int com = wiringOf(c.lines.front()).com;
      dir->write("IMG.bin", imageOf(c));
      if (c.outcome == Outcome::Command) dir->write("tavo.set", settingsFor(com));
      auto ports = quietPorts(*dir);
      if (c.outcome != Outcome::Refused) {
        ports["TAVO_COM" + std::to_string(com)] = "sim:" + (dir->path() / "report.json").string();
      }
      const pid_t pid =
          startTavo(TAVO_BINARY, dir->path(), argsOf(c, com), ports,
                    (dir->path() / ".stdout").string(), (dir->path() / ".stderr").string());
      hostRuns_.push_back({c.name, pid, dir});
    }
  }

  void finishHostRuns() {
    for (auto& h : hostRuns_) {
      int status = 0;
      waitpid(h.pid, &status, 0);
      HostRun& run = r_.host[h.name];
      run.status = exitStatusOf(status);
      run.out = h.dir->readText(".stdout");
      run.err = h.dir->readText(".stderr");
      if (h.dir->exists("tavo.set")) run.settings = h.dir->read("tavo.set");
      if (h.dir->exists("report.json")) run.report = Json::parse(h.dir->readText("report.json"));
    }
    hostRuns_.clear();
  }

  std::vector<std::string> qemuArgs(const std::string& accel) const {
    const fs::path s = sockets_.path();
    return {"qemu-system-x86_64", "-accel", accel, "-m", "256", "-smp", "1", "-display", "none",
            "-monitor", "none", "-nodefaults", "-no-reboot", "-kernel", kernel_.string(), "-initrd",
            (work_ / "initrd.gz").string(), "-append", "console=ttyS0 quiet loglevel=0 panic=-1",
            "-chardev", "socket,id=console,path=" + (s / "console").string(), "-serial",
            "chardev:console", "-chardev",
            "socket,id=uart,host=127.0.0.1,nodelay=on,port=" + std::to_string(ports_.at("uart")),
            "-serial", "chardev:uart", "-chardev", "serial,id=dsrlow,path=" + ptsName_, "-serial",
            "chardev:dsrlow", "-device", "qemu-xhci", "-chardev",
            "socket,id=usb,host=127.0.0.1,nodelay=on,port=" + std::to_string(ports_.at("usb")),
            "-device", "usb-serial,chardev=usb", "-drive",
            "file=" + (work_ / "slow.img").string() +
                ",format=raw,if=none,id=slow,throttling.iops-write=4",
            "-device", "virtio-blk-pci,drive=slow",
            // The guest reaches nothing; only ser2net's port is forwarded, to 127.0.0.1 here.
            "-netdev",
            "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:" + std::to_string(benchPort_) +
                "-:" + std::to_string(kBenchGuestPort),
            "-device", "virtio-net-pci,netdev=net,romfile="};
  }

  bool openEnds(std::string& error) {
    const int console = listenOn(sockets_.path() / "console", error);
    if (console < 0) return false;
    listeners_["console"].reset(console);
    for (const char* name : {"uart", "usb"}) {
      const int fd = listenOnLoopback(ports_[name], error);
      if (fd < 0) return false;
      listeners_[name].reset(fd);
    }
    const int pty = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty < 0 || grantpt(pty) != 0 || unlockpt(pty) != 0 || !ptsname(pty)) {
      error = std::string("no pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    ptsName_ = ptsname(pty);
    setNonBlocking(pty);
    pty_.reset(pty);
    // A port free now for QEMU to forward to ser2net.
    const int free = listenOnLoopback(benchPort_, error);
    if (free < 0) return false;
    close(free);
    return true;
  }

  bool acceptAll(uint64_t deadlineUs, std::string& error) {
    for (auto& [name, listener] : listeners_) {
      pollfd p{listener.fd, POLLIN, 0};
      const int left = static_cast<int>((deadlineUs - std::min(deadlineUs, nowUs())) / 1000);
      if (poll(&p, 1, left) != 1) {
        error = "QEMU did not connect to the " + name + " socket";
        return false;
      }
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        error = std::string("accept: ") + std::strerror(errno);
        return false;
      }
      ends_[name].reset(fd);
    }
    return true;
  }

  // KVM first where there is one, for a short while: on a nested machine it can hang in the
  // kernel's decompression. Then software emulation.
  bool boot(std::string& error) {
    if (!openEnds(error)) return false;
    std::vector<std::pair<std::string, uint64_t>> tries;
    if (access("/dev/kvm", R_OK | W_OK) == 0) tries.push_back({"kvm", 12'000'000});
    tries.push_back({"tcg", 150'000'000});
    std::string why;
    for (const auto& [accel, limitUs] : tries) {
      const uint64_t start = nowUs();
      const fs::path log = work_ / ("qemu-" + accel + ".log");
      if (!qemu_.start(qemuArgs(accel), log)) {
        error = "cannot start qemu-system-x86_64";
        return false;
      }
      if (acceptAll(start + 10'000'000, why) && pump(start + limitUs, "READY", why)) {
        r_.accel = accel;
        r_.bootSeconds = static_cast<double>(nowUs() - start) / 1e6;
        return true;
      }
      qemu_.stop();
      for (auto& [name, fd] : ends_) fd.reset();
      std::cerr << "peer: booting with " << accel << " failed: " << why << "; " << readText(log)
                << "\n";
      error = "the guest did not boot with " + accel + ": " + why;
      console_.clear();
    }
    return false;
  }

  bool runCases(std::string& error) {
    const uint64_t start = nowUs();
    if (!pump(start + 300'000'000, "SERVE", error)) return false;
    serveBench();
    // ser2net is stopped and the guest powers off.
    static constexpr char kStop[] = "stop\n";
    if (write(ends_["console"].fd, kStop, sizeof kStop - 1) != sizeof kStop - 1) {
      error = std::string("cannot tell the guest to stop: ") + std::strerror(errno);
      return false;
    }
    if (!pump(nowUs() + 60'000'000, "DONE", error)) return false;
    r_.casesSeconds = static_cast<double>(nowUs() - start) / 1e6;
    return true;
  }

  // The same cases from this machine through the guest's ser2net, one after the other, after
  // the probe of what it tells of its UART.
  void serveBench() {
    if (r_.benchVersion.empty() || r_.benchVersion == "none") {
      r_.benchFailure = "ser2net did not start in the guest";
      return;
    }
    startRun(kProbeRun);
    r_.probe = probeLinestate(benchPort_, 64);
    endRun();
    if (!r_.probe.error.empty()) {
      r_.benchFailure = "the probe of ser2net " + r_.benchVersion + ": " + r_.probe.error;
      return;
    }
    for (const PeerRun& run : allRuns()) {
      if (run.line == Line::Ser2net) runOnBench(run);
    }
  }

  void runOnBench(const PeerRun& run) {
    const PeerCase& c = *run.c;
    const int com = wiringOf(run.line).com;
    ScratchDir dir;
    dir.write("IMG.bin", imageOf(c));
    if (c.outcome == Outcome::Command) dir.write("tavo.set", r_.settingsGiven.at(run.id()));
    auto ports = quietPorts(dir);
    ports["TAVO_COM" + std::to_string(com)] = "rfc2217://127.0.0.1:" + std::to_string(benchPort_);
    GuestRun& g = startRun(run.id());
    // The run keeps the usual scheduling, as anywhere else.
    const pid_t pid =
        startTavo(TAVO_BINARY, dir.path(), argsOf(c, com), ports, (dir.path() / ".stdout").string(),
                  (dir.path() / ".stderr").string(), [] {
                    promptReader(false);
                    return 0;
                  });
    const uint64_t deadline = nowUs() + 120'000'000;
    int status = 0;
    for (bool ended = false; !ended;) {
      std::string ignored;
      bool seen = false;
      pollOnce(20, "", seen, ignored);
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended && nowUs() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ended = true;
      }
    }
    g.status = exitStatusOf(status);
    g.out = dir.readText(".stdout");
    g.err = dir.readText(".stderr");
    if (dir.exists("tavo.set")) g.settings = dir.read("tavo.set");
    endRun();
  }

  GuestRun& startRun(const std::string& id) {
    current_ = id;
    GuestRun& run = r_.guest[id];
    run.begun = true;
    run.beginUs = nowUs();
    return run;
  }

  // What the far UART still sends after a run here: read until the wire is quiet for 300 ms
  // (at most 5 s), then the run is over.
  void endRun() {
    GuestRun& run = r_.guest[current_];
    const uint64_t limit = nowUs() + 5'000'000;
    size_t seen = SIZE_MAX;
    for (uint64_t quietSince = nowUs(); nowUs() < limit && nowUs() - quietSince < 300'000;) {
      std::string ignored;
      bool done = false;
      pollOnce(50, "", done, ignored);
      size_t now = 0;
      for (const auto& [line, chunks] : run.captured) now += chunks.size();
      if (now != seen) quietSince = nowUs();
      seen = now;
    }
    run.ended = true;
    run.endUs = nowUs();
    current_.clear();
  }

  // Reads the console and the lines until the console says `until`, the time is up, or the
  // guest goes silent for a minute.
  bool pump(uint64_t deadlineUs, const std::string& until, std::string& error) {
    lastHeard_ = nowUs();
    for (;;) {
      const uint64_t now = nowUs();
      if (now >= deadlineUs) {
        error = "no " + until + " from the guest in time" + lastCase();
        return false;
      }
      if (now - lastHeard_ > 60'000'000) {
        error = "the guest was silent for a minute" + lastCase();
        return false;
      }
      bool seen = false;
      if (!pollOnce(200, until, seen, error)) return false;
      if (seen) return true;
      if (qemu_.exited()) {
        readLines();
        error = "QEMU ended before " + until + lastCase();
        return false;
      }
    }
  }

  // One wait of at most `ms` for the lines and the console, and what came on them; `seen` once
  // the console said `until`. False where the console closed.
  bool pollOnce(int ms, const std::string& until, bool& seen, std::string& error) {
    std::vector<pollfd> fds;
    for (auto& [line, fd] : lineFds()) fds.push_back({fd, POLLIN, 0});
    const int consoleFd = ends_["console"].fd;
    fds.push_back({consoleFd, POLLIN, 0});
    poll(fds.data(), fds.size(), ms);
    readLines();
    if (fds.back().revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      const ssize_t n = read(consoleFd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        error = "the guest's console closed before " + until + lastCase();
        return false;
      }
      if (n > 0) {
        lastHeard_ = nowUs();
        console_.append(buffer, static_cast<size_t>(n));
        seen = consoleLines(until);
      }
    }
    return true;
  }

  std::string lastCase() const {
    return current_.empty() ? std::string() : " (in run " + current_ + ")";
  }

  std::vector<std::pair<Line, int>> lineFds() {
    std::vector<std::pair<Line, int>> fds;
    if (ends_["uart"].fd >= 0) fds.push_back({Line::Uart, ends_["uart"].fd});
    if (ends_["usb"].fd >= 0) fds.push_back({Line::Usb, ends_["usb"].fd});
    fds.push_back({Line::DsrLow, pty_.fd});
    return fds;
  }

  // Everything waiting on the lines, to the run that is open or as stray bytes. On a timed
  // line the first byte waiting is read alone, with the arrival of its segment, then the rest
  // with the arrival of the last segment: the byte after a pause and the byte before it both
  // keep the time they came, however late they are read.
  void readLines() {
    for (auto& [line, fd] : lineFds()) {
      const bool timed = line != Line::DsrLow;
      char buffer[65536];
      for (size_t size = timed ? 1 : sizeof buffer;; size = timed && size > 1 ? 1 : sizeof buffer) {
        uint64_t at = 0;
        bool stamped = false;
        const ssize_t n =
            timed ? readStamped(fd, buffer, size, at, stamped) : read(fd, buffer, size);
        if (n <= 0) break;
        if (!timed) at = nowUs();
        if (timed && !stamped) ++r_.unstampedReads;
        if (current_.empty()) {
          r_.strayBytes[line] += static_cast<size_t>(n);
        } else {
          // Never before the chunk above it (the clocks' offset may have moved by a
          // microsecond): that shortens a gap, it never lengthens one.
          auto& chunks = r_.guest[current_].captured[line];
          if (!chunks.empty()) at = std::max(at, chunks.back().arrivalUs);
          chunks.push_back({at, Bytes(buffer, buffer + static_cast<size_t>(n))});
        }
      }
    }
  }

  // Handles the complete console lines; true once `until` was seen.
  bool consoleLines(const std::string& until) {
    bool seen = false;
    for (size_t end; (end = console_.find('\n')) != std::string::npos;) {
      std::string line = console_.substr(0, end);
      console_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t at = line.find("@@");
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + 2));
      std::string word, id;
      words >> word;
      if (word == until) seen = true;
      if (word == "FAIL") {
        r_.guestFailures.push_back(line.substr(at + 7));
      } else if (word == "SERVE") {
        words >> r_.benchVersion;
      } else if (word == "LINES") {
        words >> id;
        std::string text;
        std::getline(words, text);
        r_.modemLines[id] = text.empty() ? text : text.substr(1);
      } else if (word == "BEGIN") {
        words >> current_;
        GuestRun& run = r_.guest[current_];
        run.begun = true;
        run.beginUs = nowUs();
      } else if (word == "END") {
        words >> id;
        readLines();  // the run's last bytes left its line before it ended
        GuestRun& run = r_.guest[id];
        run.ended = true;
        run.endUs = nowUs();
        words >> run.status;
        current_.clear();
      } else if (word == "OUT" || word == "ERR" || word == "SET") {
        std::string hex;
        words >> id >> hex;
        GuestRun& run = r_.guest[id];
        if (word == "OUT") run.out = textOfHex(hex);
        if (word == "ERR") run.err = textOfHex(hex);
        if (word == "SET" && hex != "-") run.settings = fromHex(hex);
      }
    }
    return seen;
  }

  // Each run's bytes through the simulator, as tavo_capture decodes them.
  void decodeCaptures() {
    finishHostRuns();
    for (const PeerRun& run : allRuns()) {
      auto it = r_.guest.find(run.id());
      if (it == r_.guest.end() || run.c->outcome == Outcome::Refused) continue;
      const fs::path capture = work_ / (run.id() + ".capture");
      const fs::path report = work_ / (run.id() + ".json");
      {
        std::ofstream out(capture);
        for (const auto& chunk : it->second.captured[farLineOf(run.line)]) {
          writeCaptureLine(out, chunk);
        }
      }
      const pid_t pid =
          startTavo(TAVO_CAPTURE, work_, {capture.string(), report.string()}, {},
                    (work_ / "capture.out").string(), (work_ / "capture.err").string());
      int status = 0;
      waitpid(pid, &status, 0);
      if (exitStatusOf(status) == 0) it->second.report = Json::parse(readText(report));
    }
  }

  PeerResults& r_;
  fs::path work_, kernel_, modules_;
  std::error_code error_;
  ScratchDir sockets_;  // short paths for the sockets, wherever the build lives
  std::map<std::string, Fd> listeners_, ends_;
  std::map<std::string, uint16_t> ports_;  // the timed lines' listeners on 127.0.0.1
  Fd pty_;
  std::string ptsName_;
  Qemu qemu_;
  std::string console_;
  std::string current_;
  uint64_t lastHeard_ = 0;
  uint16_t benchPort_ = 0;  // here, forwarded to ser2net in the guest
  struct HostProcess {
    std::string name;
    pid_t pid;
    std::shared_ptr<ScratchDir> dir;
  };
  std::vector<HostProcess> hostRuns_;
};

// QEMU's UART sends each byte the moment it is written, so bytes that reached the guest ahead of
// the line clock leave at once, and a gap at a pause looks longer by them. A 16550 paces them at
// the line's rate: each byte leaves a frame after the one before it or when it arrives, whichever
// is later. The gaps before each stream index on that wire.
std::map<size_t, uint64_t> pacedGaps(const std::vector<CaptureChunk>& chunks) {
  std::map<size_t, uint64_t> gaps;
  double end = 0;  // when the byte before has left, microseconds
  size_t index = 0;
  for (const CaptureChunk& chunk : chunks) {
    const auto at = static_cast<double>(chunk.arrivalUs);
    if (index > 0 && at > end) gaps[index] = static_cast<uint64_t>(at - end);
    end = std::max(end, at) + kFrameUs * static_cast<double>(chunk.bytes.size());
    index += chunk.bytes.size();
  }
  return gaps;
}

std::optional<uint64_t> gapAt(const Json& report, size_t index) {
  for (const Json& gap : report["gaps"].array) {
    if (static_cast<size_t>(gap[0].integer()) == index) return static_cast<uint64_t>(gap[1].number);
  }
  return std::nullopt;
}

class PeerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    GuestMachine().runAll();
    const PeerResults& r = results();
    std::cout << "peer: guest booted with " << r.accel << " in " << r.bootSeconds
              << " s, its runs took " << r.casesSeconds << " s; arrivals timed by the kernel"
              << (r.unstampedReads == 0
                      ? std::string()
                      : " but for " + std::to_string(r.unstampedReads) + " reads, timed when read")
              << ", read at " << r.reader << "\n";
    for (const auto& [device, lines] : r.modemLines) {
      std::cout << "peer: " << device << " reports " << lines << "\n";
    }
    std::cout << "peer: ser2net " << r.benchVersion << " on ttyS1 " << r.probe.text() << "\n";
    for (const PeerRun& run : allRuns()) {
      auto it = r.guest.find(run.id());
      if (it == r.guest.end()) continue;
      const GuestRun& g = it->second;
      std::cout << "peer: " << run.id() << " ran " << (g.endUs - g.beginUs) / 1000 << " ms";
      if (g.report) {
        std::cout << ", pauses";
        for (const Pause& p : run.c->pauses) {
          std::cout << " " << gapAt(*g.report, p.index).value_or(0) << "/" << p.us;
        }
      }
      if (g.report && run.line == Line::Ser2net) {
        const auto paced = pacedGaps(g.captured.at(Line::Uart));
        std::cout << ", paced";
        for (const Pause& p : run.c->pauses) {
          std::cout << " " << (paced.count(p.index) ? paced.at(p.index) : 0) << "/" << p.us;
        }
      }
      std::cout << "\n";
    }
  }
};

// ---------------------------------------------------------------------------------------------
// The checks.

std::string firstDifference(const std::string& guestHex, const std::string& hostHex) {
  const auto guest = fromHex(guestHex);
  const auto host = fromHex(hostHex);
  size_t i = 0;
  while (i < guest.size() && i < host.size() && guest[i] == host[i]) ++i;
  std::ostringstream text;
  text << "the guest's line carried " << guest.size() << " bytes, the host's " << host.size()
       << "; first difference at byte " << i;
  return text.str();
}

TEST(PeerGuest, BootedAndRanEveryCaseWithNothingOnTheLinesBetweenThem) {
  const PeerResults& r = results();
  ASSERT_EQ(r.failure, "");
  EXPECT_TRUE(r.guestFailures.empty()) << r.guestFailures.front();
  for (const auto& [line, count] : r.strayBytes) {
    EXPECT_EQ(count, 0u) << wiringOf(line).name << " carried bytes outside any run";
  }
  for (const PeerRun& run : allRuns()) {
    auto it = r.guest.find(run.id());
    EXPECT_TRUE(it != r.guest.end() && it->second.ended) << run.id() << " did not run";
  }
}

// ser2net on the 16550A tells what the table says of the UART's shift register once asked.
TEST(PeerGuest, TheGuestsSer2netTellsItsShiftRegisterAsItsVersionDoes) {
  const PeerResults& r = results();
  ASSERT_EQ(r.failure, "");
  ASSERT_EQ(r.benchFailure, "");
  const BenchServer* server = benchServerOf(r.benchVersion);
  ASSERT_TRUE(server) << "ser2net " << r.benchVersion << " is not in the table; it "
                      << r.probe.text();
  EXPECT_EQ(r.probe.maskAnswered, server->answersMask) << r.probe.text();
  EXPECT_EQ(r.probe.tellsEmptyAfterData(), server->tellsEmpty)
      << "ser2net " << r.benchVersion << " " << r.probe.text();
  // The probe's bytes went out on the UART, or the notices would say nothing of it.
  auto probe = r.guest.find(kProbeRun);
  ASSERT_TRUE(probe != r.guest.end());
  size_t carried = 0;
  if (auto uart = probe->second.captured.find(Line::Uart); uart != probe->second.captured.end()) {
    for (const auto& chunk : uart->second) carried += chunk.bytes.size();
  }
  EXPECT_EQ(carried, 64u);
}

// What each line's driver reports of the modem lines: the program reads DSR through it.
TEST(PeerGuest, TheLinesReportTheirModemLines) {
  const PeerResults& r = results();
  ASSERT_EQ(r.failure, "");
  // With a socket behind them, the 16550A and the USB adapter report CTS, DSR and CD up
  // whatever DTR does: DSR stands high with DTR raised. The pseudo-terminal behind the third
  // UART passes no lines at all.
  for (const char* device : {"/dev/ttyS1", "/dev/ttyUSB0"}) {
    ASSERT_TRUE(r.modemLines.count(device)) << device;
    const std::string& lines = r.modemLines.at(device);
    const std::string raised = lines.substr(lines.find("raised:"));
    EXPECT_NE(raised.find("DTR RTS"), std::string::npos) << device << ": " << lines;
    EXPECT_NE(raised.find("DSR"), std::string::npos) << device << ": " << lines;
  }
  ASSERT_TRUE(r.modemLines.count("/dev/ttyS2"));
  EXPECT_EQ(r.modemLines.at("/dev/ttyS2").find("DSR"), std::string::npos)
      << r.modemLines.at("/dev/ttyS2");
  // That line carries what is sent on it, so the run on it that sends nothing shows something.
  std::string carried;
  auto check = r.guest.find("LineCheck_ttyS2");
  ASSERT_TRUE(check != r.guest.end() && check->second.captured.count(Line::DsrLow));
  for (const auto& chunk : check->second.captured.at(Line::DsrLow)) {
    carried.append(chunk.bytes.begin(), chunk.bytes.end());
  }
  EXPECT_EQ(carried, "line check");
}

// The guest's kernel describes its lines in sysfs: QEMU's USB serial adapter on ftdi_sio, the
// 16550As at 0x2F8 and 0x3E8, and 0x2E8 where no UART answers. No udev runs in the guest, so
// there are no by-id names.
TEST(PeerGuest, PortsListsTheGuestsLinesAsItsKernelDescribesThem) {
  const PeerResults& r = results();
  ASSERT_EQ(r.failure, "");
  auto it = r.guest.find(kPortsRun);
  ASSERT_TRUE(it != r.guest.end() && it->second.ended) << "the listing did not run";
  const GuestRun& g = it->second;
  std::cout << "peer: tavo --ports in the guest:\n" << g.out;
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.err, "");
  std::vector<std::string> lines;
  std::istringstream in(g.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto lineStarting = [&](const std::string& start) -> std::string {
    for (const std::string& line : lines) {
      if (line.rfind(start, 0) == 0) return line;
    }
    return "";
  };
  const std::string usb = lineStarting("/dev/ttyUSB0, ftdi_sio, USB 0403:6001");
  EXPECT_NE(usb, "") << g.out;
  // Its identity to paste (QEMU's serial number holds ':'), and the ID_PATH that udev's
  // path_id gives QEMU's USB controller at 00:02.0, computed from sysfs as no udev runs.
  EXPECT_TRUE(
      usb.ends_with(", free, COM2, identity usb:0403:6001:1-0000%3a00%3a02.0-1, ID_PATH "
                    "pci-0000:00:02.0-usb-0:1:1.0"))
      << usb;
  for (const auto& [tty, com] : {std::pair{"ttyS1", ""}, std::pair{"ttyS2", ", COM3"}}) {
    const std::string uart = lineStarting(std::string("/dev/") + tty + ", ");
    EXPECT_NE(uart.find(", 16550A UART, free"), std::string::npos) << g.out;
    EXPECT_TRUE(uart.ends_with(std::string("free") + com)) << uart;
  }
  EXPECT_NE(lineStarting("/dev/ttyS0, "), "") << g.out;
  const std::string noUart = lineStarting("No UART behind ");
  EXPECT_NE(noUart.find("/dev/ttyS3"), std::string::npos) << g.out;
  EXPECT_EQ(lineStarting("/dev/ttyS3"), "") << "a port without a UART is listed as a line";
  EXPECT_NE(lineStarting("COM2: /dev/ttyUSB0: /dev/ttyUSB0, ftdi_sio, USB 0403:6001"), "") << g.out;
  const std::string com4 = lineStarting("COM4: /dev/ttyS3 (TAVO_COM4 unset): /dev/ttyS3, ");
  EXPECT_TRUE(com4.ends_with(", no UART")) << g.out;
  for (const auto& [line, chunks] : g.captured) {
    EXPECT_TRUE(chunks.empty()) << wiringOf(line).name << " carried bytes during the listing";
  }
}

class PeerCaseTest : public ::testing::TestWithParam<PeerRun> {};

TEST_P(PeerCaseTest, TheGuestsLineCarriesWhatTheSimulatorReceivesHere) {
  const PeerResults& r = results();
  ASSERT_EQ(r.failure, "");
  const PeerRun& run = GetParam();
  const PeerCase& c = *run.c;
  auto it = r.guest.find(run.id());
  ASSERT_TRUE(it != r.guest.end() && it->second.ended) << "the run did not happen in the guest";
  const GuestRun& guest = it->second;
  const HostRun& host = r.host.at(c.name);

  // The screen: the guest's transcript is the host's.
  EXPECT_EQ(guest.out, host.out);
  // Nothing went out on another line.
  for (Line line : kReadLines) {
    if (line == farLineOf(run.line) && c.outcome != Outcome::Refused) continue;
    auto bytes = guest.captured.find(line);
    EXPECT_TRUE(bytes == guest.captured.end() || bytes->second.empty())
        << wiringOf(line).name << " carried bytes";
  }

  if (c.outcome == Outcome::Refused) {
    EXPECT_EQ(guest.status, 1) << guest.err;
    EXPECT_EQ(host.status, 1) << host.err;
    EXPECT_EQ(guest.out.rfind("Error: emulator not connected to defined serial port\n", 0), 0u)
        << guest.out;
    if (*c.reason) {
      EXPECT_EQ(guest.err, std::string(c.reason) + "\n");
    } else {
      EXPECT_EQ(guest.err, "");  // DSR was read, and it was low
    }
    EXPECT_FALSE(guest.settings.has_value());
    return;
  }

  EXPECT_EQ(guest.status, 0) << guest.err;
  EXPECT_EQ(host.status, 0) << host.err;
  ASSERT_TRUE(host.report.has_value()) << "no report from sim:";
  ASSERT_TRUE(guest.report.has_value()) << "the capture was not decoded";
  const Json& mine = *guest.report;
  const Json& sim = *host.report;

  // The line, byte for byte, and what the emulator made of it.
  EXPECT_TRUE(mine["bytes"].string == sim["bytes"].string)
      << firstDifference(mine["bytes"].string, sim["bytes"].string);
  EXPECT_TRUE(mine["memory"].string == sim["memory"].string) << "the emulators' memory differs";
  EXPECT_TRUE(mine["errors"].array.empty()) << mine["errors"].array.front()["text"].string;
  EXPECT_TRUE(sim["errors"].array.empty()) << sim["errors"].array.front()["text"].string;
  EXPECT_EQ(mine["target"].string, sim["target"].string);
  EXPECT_EQ(mine["events"].array.size(), sim["events"].array.size());

  // Each pause is a gap of at least its length, on both lines.
  for (const Pause& p : c.pauses) {
    EXPECT_GE(gapAt(mine, p.index).value_or(0), p.us)
        << "the guest's pause before byte " << p.index;
    EXPECT_GE(gapAt(sim, p.index).value_or(0), p.us) << "sim:'s pause before byte " << p.index;
  }
  // Through ser2net the pauses are judged as on every line, between arrivals (above). On the
  // wire of a UART that paces at the line rate they are shown beside the line clock's margin,
  // not checked: the guest runs under software emulation, and how late its first bytes of a
  // stretch reach the UART is a figure of the machine's load, not of the program (on a loaded
  // machine the first pause was once 8 us short there while 166 us long between arrivals).
  if (run.line == Line::Ser2net) {
    const BenchServer* server = benchServerOf(r.benchVersion);
    ASSERT_TRUE(server) << "what ser2net " << r.benchVersion << " tells is not stated";
    const auto paced = pacedGaps(guest.captured.at(Line::Uart));
    size_t idleFrom = 0;
    for (const Pause& p : c.pauses) {
      const uint64_t lineUs =
          static_cast<uint64_t>(kFrameUs * static_cast<double>(p.index - idleFrom));
      const uint64_t margin = server->tellsEmpty ? 0 : kClockMarginUs + lineUs / kClockShare;
      const uint64_t gap = paced.count(p.index) ? paced.at(p.index) : 0;
      std::cout << "ser2net " << r.benchVersion << ", " << c.name << ": the pause before byte "
                << p.index << " is " << p.us << " us "
                << (gap >= p.us ? "+ " + std::to_string(gap - p.us)
                                : "- " + std::to_string(p.us - gap))
                << " us on the paced wire (the line clock's margin " << margin << " us)\n";
      idleFrom = p.index;
    }
  }
  // Where the disk is slow, the line must not wait for it: no stall of a disk write anywhere
  // but at a pause, above all not before the closing pairs.
  if (c.disk == Disk::Slow) {
    for (const Json& gap : mine["gaps"].array) {
      const auto index = static_cast<size_t>(gap[0].integer());
      const bool pause = std::any_of(c.pauses.begin(), c.pauses.end(),
                                     [&](const Pause& p) { return p.index == index; });
      EXPECT_TRUE(pause || static_cast<uint64_t>(gap[1].number) < kDiskStallUs)
          << "a stall of " << gap[1].number << " us before byte " << index << " of "
          << fromHex(mine["bytes"].string).size();
    }
  }

  // tavo.set: written by a download as here, left alone by a command.
  EXPECT_TRUE(guest.settings == host.settings) << "tavo.set differs from the host's";
  if (c.outcome == Outcome::Command) {
    EXPECT_TRUE(guest.settings == r.settingsGiven.at(run.id())) << "a command changed tavo.set";
  } else {
    EXPECT_TRUE(guest.settings.has_value()) << "the download wrote no tavo.set";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PeerCaseTest, ::testing::ValuesIn(allRuns()),
                         [](const ::testing::TestParamInfo<PeerRun>& info) {
                           return info.param.id();
                         });

}  // namespace
}  // namespace tavo::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tavo::testing::PeerEnvironment);
  return RUN_ALL_TESTS();
}
