// A network serial line whose server says anything at all, on virtual time.
//
// Principles of operation: an in-memory connection hands the device the
// input's server bytes in timed pieces and takes what the device sends as
// the input's header says (all of it, a few bytes at a time, every other
// time, or nothing). The device goes through what a run does with a line:
// set the modem lines and the format, wait for the line, read DSR, send a
// block with 0xFF in it, drop the lines, end. The virtual clock moves only
// while the device waits on the connection. The harness checks that the
// device ends within a bounded number of calls and of virtual seconds, that
// what it sent is well-formed (telnet commands whole, subnegotiations
// closed), that what waits to go to the server stays small whatever the
// server sends, and that the data in it is the start of what it was given,
// in order. Every violation traps, so that libFuzzer keeps the input.
//
// Speed. Nothing here sleeps, and what a run costs is what the device does in
// its virtual seconds: the device's time limits are a tenth of a run's (each
// still waited out whole, in the same order of lengths), and a server that
// sends without end does so at 250 KB/s, twenty times a serial line at
// 115,200 baud, so that a run of a flood reads some hundreds of kilobytes at
// most, not gigabytes. Thousands of inputs a second go through.
//
// Input layout:
//   0      flags: bit 0 raw TCP (else RFC 2217); bit 1 DSR follows DTR;
//          bit 2 the server closes after its last piece (else it goes
//          quiet); bits 3-4 how the server takes bytes (0 all, 1 at most 7
//          per call, 2 every other call, 3 nothing); bit 5 the run is asked
//          to stop at 300 ms of virtual time; bit 6 the last piece is sent
//          again and again for ever, a full read each time it has had the
//          time to fill one (a flood: long inputs without their length), and
//          the server never closes
//   then   pieces: a delay byte, a length byte, that many server bytes; the
//          delay is that many ms after the piece before, from 200 on it is
//          (delay - 200) tenths of a second. A short last piece takes what is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "port/net/line_lock.h"
#include "port/net/net_transport.h"
#include "port/net/rfc2217_device.h"
#include "port/net/tcp_device.h"
#include "port/net/telnet.h"
#include "port/pace/clock.h"

namespace {

using tavo::NetTransport;
using Bytes = std::vector<uint8_t>;
// The server's bytes stay in the input: a piece is a view of them.
using View = std::span<const uint8_t>;
namespace telnet = tavo::telnet;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr uint64_t kMs = 1'000'000;
// Far more calls and time than the device's time limits allow: a device that
// gets here waits on something that never ends.
constexpr uint64_t kMaxCalls = 1'000'000;
constexpr uint64_t kMaxVirtualNs = 200'000 * kMs;
constexpr uint64_t kStopAtNs = 300 * kMs;
// The most the device may hand the connection at once: its paced data and a
// few answers, with room to spare.
constexpr size_t kMaxQueued = 16 * 1024;
// A flood comes at 250 KB/s: a read of it takes the time its bytes take.
constexpr uint64_t kFloodNsPerByte = 4'000;
// The device's time limits, each a tenth of a run's.
constexpr uint64_t kTimeScale = 10;

// The flood's bytes in a read: the piece repeated, a copy at a time.
void fillWith(std::span<uint8_t> out, View piece) {
  size_t at = 0;
  while (at < out.size()) {
    const size_t n = std::min(piece.size(), out.size() - at);
    std::copy_n(piece.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  }
}

struct Piece {
  uint64_t atNs;
  View bytes;
};

enum class Taking : uint8_t { All, Few, EveryOther, Nothing };

struct Server {
  explicit Server(tavo::ManualClock& c) : clock(c) {}
  tavo::ManualClock& clock;
  std::deque<Piece> pieces;
  bool closesAtEnd = false;
  View endless;  // repeated for ever once the pieces are out
  Taking taking = Taking::All;
  Bytes fromClient;
  uint64_t calls = 0;
  uint64_t sends = 0;

  void count() { require(++calls < kMaxCalls); }
  bool ended() const { return closesAtEnd && pieces.empty(); }
};

class FuzzTransport : public NetTransport {
 public:
  explicit FuzzTransport(Server& server) : s_(server) {}

  Connect connect(const std::string&, const std::string&, uint64_t, std::string&) override {
    s_.count();
    return Connect::Connected;
  }
  Io send(std::span<const uint8_t> bytes, size_t& count, tavo::NetFailure&) override {
    s_.count();
    require(bytes.size() <= kMaxQueued);
    count = 0;
    ++s_.sends;
    size_t take = bytes.size();
    switch (s_.taking) {
      case Taking::All:
        break;
      case Taking::Few:
        take = std::min<size_t>(take, 7);
        break;
      case Taking::EveryOther:
        if (s_.sends % 2 == 0) return Io::Again;
        break;
      case Taking::Nothing:
        return Io::Again;
    }
    s_.fromClient.insert(s_.fromClient.end(), bytes.begin(), bytes.begin() + take);
    count = take;
    return Io::Done;
  }
  Io receive(std::span<uint8_t> bytes, size_t& count, tavo::NetFailure&) override {
    s_.count();
    count = 0;
    while (count < bytes.size() && !s_.pieces.empty() &&
           s_.pieces.front().atNs <= s_.clock.nowNs()) {
      View& front = s_.pieces.front().bytes;
      const size_t n = std::min(front.size(), bytes.size() - count);
      std::copy_n(front.begin(), n, bytes.begin() + static_cast<std::ptrdiff_t>(count));
      front = front.subspan(n);
      count += n;
      if (front.empty()) s_.pieces.pop_front();
    }
    if (count == 0 && s_.pieces.empty() && !s_.endless.empty()) {
      fillWith(bytes, s_.endless);
      count = bytes.size();
      s_.clock.advanceNs(count * kFloodNsPerByte);
    }
    if (count > 0) return Io::Done;
    if (s_.ended()) return Io::Closed;
    return Io::Again;
  }
  bool wait(bool forWrite, uint64_t timeoutNs) override {
    s_.count();
    uint64_t until = s_.clock.nowNs() + timeoutNs;
    if (!s_.pieces.empty()) until = std::min(until, s_.pieces.front().atNs);
    if (s_.ended()) until = s_.clock.nowNs();
    s_.clock.sleepUntilNs(until);
    // As a socket tells it: whether a read would find something.
    const bool due = !s_.pieces.empty() && s_.pieces.front().atNs <= s_.clock.nowNs();
    return forWrite || due || s_.ended() || (s_.pieces.empty() && !s_.endless.empty());
  }
  bool sleep(uint64_t timeoutNs) override {
    s_.count();
    s_.clock.sleepUntilNs(s_.clock.nowNs() + timeoutNs);
    const bool due = !s_.pieces.empty() && s_.pieces.front().atNs <= s_.clock.nowNs();
    return due || s_.ended() || (s_.pieces.empty() && !s_.endless.empty());
  }
  bool unacknowledged(size_t& count) override {
    s_.count();
    count = 0;
    return true;
  }
  void shutdownSend() override { s_.count(); }
  void close() override { s_.count(); }
  std::string peer() const override { return "inet-192.0.2.1:2217"; }

 private:
  Server& s_;
};

// The client's stream as a telnet peer reads it: commands whole,
// subnegotiations closed, data undoubled. A stream that a server stopped
// taking may end inside a command (`cut`).
Bytes telnetData(const Bytes& stream, bool cut) {
  Bytes data;
  size_t i = 0;
  auto more = [&] {
    if (i < stream.size()) return true;
    require(cut);
    return false;
  };
  while (i < stream.size()) {
    const uint8_t b = stream[i++];
    if (b != telnet::kIac) {
      data.push_back(b);
      continue;
    }
    if (!more()) break;
    const uint8_t verb = stream[i++];
    if (verb == telnet::kIac) {
      data.push_back(telnet::kIac);
    } else if (verb >= telnet::kWill && verb <= telnet::kDont) {
      if (!more()) break;
      ++i;
    } else {
      // The client sends no other command than a subnegotiation, and only
      // the COM port option's.
      require(verb == telnet::kSb);
      if (!more()) break;
      require(stream[i] == telnet::kComPort);
      bool closed = false;
      while (more()) {
        if (stream[i++] != telnet::kIac) continue;
        if (!more()) break;
        const uint8_t next = stream[i++];
        if (next == telnet::kSe) {
          closed = true;
          break;
        }
        require(next == telnet::kIac);
      }
      if (!closed) break;
    }
  }
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool raw = flags & 1;
  const bool dsrFromDtr = flags & 2;

  auto clock = std::make_shared<tavo::ManualClock>();
  Server server(*clock);
  server.closesAtEnd = flags & 4;
  server.taking = static_cast<Taking>((flags >> 3) & 3);
  const bool stops = flags & 0x20;

  uint64_t at = 0;
  for (size_t i = 1; i < size;) {
    const uint8_t delay = data[i++];
    at += delay < 200 ? delay * kMs : (delay - 200u) * 100 * kMs;
    const size_t length = i < size ? data[i++] : 0;
    const size_t n = std::min(length, size - i);
    if (n > 0) server.pieces.push_back({at, View(data + i, n)});
    i += n;
  }
  if ((flags & 0x40) && !server.pieces.empty()) {
    server.endless = server.pieces.back().bytes;
    server.closesAtEnd = false;
  }

  tavo::NetLine::Options options;
  options.host = "bench";
  options.port = "2217";
  options.name = raw ? "tcp://bench:2217" : "rfc2217://bench:2217";
  options.dsrFollowsDtr = dsrFromDtr;
  for (uint64_t* limit :
       {&options.connectTimeoutNs, &options.answerTimeoutNs, &options.linesTimeoutNs,
        &options.deliveryTimeoutNs, &options.closeTimeoutNs, &options.stallTimeoutNs}) {
    *limit /= kTimeScale;
  }
  options.clock = clock;
  options.transport = std::make_unique<FuzzTransport>(server);
  // A pretend machine, whose lock each input takes and lets go of: the real
  // machine's locks are not touched.
  static tavo::MemoryLineLocks machine;
  options.lock = machine.lockFor(1);
  if (stops) options.interrupted = [clock] { return clock->nowNs() >= kStopAtNs; };
  std::vector<std::string> notes;
  options.diagnostics = [&notes](const std::string& line) { notes.push_back(line); };

  // A block with 0xFF in it, twice in a row.
  Bytes block(48);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xF0 + i * 5);
  block[7] = block[8] = 0xFF;

  Bytes given;
  {
    std::unique_ptr<tavo::NetLine> line;
    if (raw) {
      line = std::make_unique<tavo::TcpDevice>(std::move(options));
    } else {
      line = std::make_unique<tavo::Rfc2217Device>(std::move(options));
    }
    tavo::NetLine& device = *line;
    device.setModemLines(true, true);
    device.configure(tavo::LineFormat{115'200, 8, tavo::Parity::None, tavo::StopBits::One});
    device.drain();
    (void)device.dsr();
    for (uint8_t b : block) {
      while (!device.readyForByte()) server.count();
      device.transmit(b);
      given.push_back(b);
    }
    device.drain();
    (void)device.dsr();
    (void)device.lineIdle();
    device.setModemLines(false, false);
    device.finish(tavo::FinishMode::Drain);
    const tavo::PortStatus status = device.status();
    require(status == tavo::PortStatus::Ok || status == tavo::PortStatus::LineLost);
  }
  require(clock->nowNs() < kMaxVirtualNs);
  // Each failure is said once, in a line or two.
  require(notes.size() <= 4);

  const Bytes sent =
      raw ? server.fromClient : telnetData(server.fromClient, server.taking != Taking::All);
  require(sent.size() <= given.size());
  require(std::equal(sent.begin(), sent.end(), given.begin()));
  return 0;
}
