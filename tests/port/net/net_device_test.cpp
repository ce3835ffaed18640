// The network serial lines, RFC 2217 and raw TCP, against an in-memory
// server on virtual time: the server answers as RFC 2217 servers do (or fail
// to), and the clock moves only while the device waits on the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>

#include "port/net/line_lock.h"
#include "port/net/rfc2217_device.h"
#include "port/net/tcp_device.h"
#include "port/pace/clock.h"

namespace tavo {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kFrameNs = 86'806;  // one 8N1 byte at 115,200 baud, rounded up

// Which of the two network lines a test runs on.
enum class NetKind : uint8_t { Rfc2217, RawTcp };

// The far end: what it is told to do, and what it saw.
struct FakeServer {
  explicit FakeServer(ManualClock& c) : clock(c) {}
  ManualClock& clock;

  // --- set by the test
  NetTransport::Connect connectResult = NetTransport::Connect::Connected;
  std::string connectWhy;
  bool refuseComPort = false;
  bool confirmLines = true;
  uint64_t answerDelayNs = 2 * kMs;
  std::optional<uint32_t> rateAnswer;  // answer this rate whatever is asked
  bool dsrFollowsDtr = true;
  std::string greeting;  // sent at once after the connect
  bool closeAtConnect = false;
  size_t closeAfterData = SIZE_MAX;
  bool chatter = false;       // the server never stops sending data to the client
  bool flood = false;         // like chatter, also after the client shut its side, each read 100 us
  bool telnet = true;         // false: a raw port, every byte is data
  size_t unacknowledged = 0;  // bytes the server's side never acknowledges
  Bytes endless;              // sent to the client for ever, once the rest is out
  bool takesNothing = false;  // the server reads nothing more
  bool answersSettings = true;
  uint64_t questionDelayNs = 0;  // more for the answer to a question about the rate
  // The far UART: its frame time, and whether the server tells when its shift
  // register is empty (NOTIFY-LINESTATE), `noticeDelayNs` after the fact.
  uint64_t farFrameNs = kFrameNs;
  bool tellsEmpty = false;
  bool noticesStop = false;  // told once at the start, never again
  uint64_t noticeDelayNs = 200'000;
  // The server's kernel holds its acknowledgements back this long (a delayed
  // ACK), unless something the server says carries them sooner.
  uint64_t delayedAckNs = 0;
  // NOTIFY-MODEMSTATE this often, as a server that reports its lines as it polls them.
  uint64_t modemNoticeEveryNs = 0;

  // --- seen by the test
  uint64_t farEndNs = 0;  // when the far UART sends its last bit
  bool farBusy = false;
  Bytes data;
  std::vector<uint64_t> dataTimes;
  std::vector<Bytes> subs;  // COM-PORT-OPTION subnegotiations, undoubled, without 44
  bool shutDown = false;
  bool closed = false;
  bool connected = false;
  size_t floodReads = 0;  // reads of a flooding server; the fake gives up at a million
  size_t mostQueued = 0;  // the most the client ever had waiting to go to the server
  // The client's calls on the connection, each a system call on a socket.
  size_t sends = 0, receives = 0, waits = 0;
  // The client's WILL, WONT, DO and DONT, each with when it came.
  std::vector<std::pair<uint64_t, Bytes>> options;
  // Bytes the client sent, each batch with when its acknowledgement reaches the client.
  std::deque<std::pair<uint64_t, size_t>> acks;
  uint64_t nextModemNoticeNs = 0;

  // Bytes on their way to the client, each with the time it arrives.
  std::deque<std::pair<uint64_t, uint8_t>> toClient;
  bool ended = false;  // the server closed its side

  // The client's stream, parsed as it comes.
  enum { Data, Iac, Verb, Sub, SubIac } state = Data;
  uint8_t verb = 0;
  Bytes sub;
  bool dtr = false;

  void say(const Bytes& bytes, uint64_t delay = 0) {
    for (uint8_t b : bytes) toClient.emplace_back(clock.nowNs() + delay, b);
    // What the server says carries the acknowledgement of what it has got.
    for (auto& ack : acks) ack.first = std::min(ack.first, clock.nowNs() + delay);
  }
  // Bytes that reach the client at `at`, in their place among the others.
  void sayAt(uint64_t at, const Bytes& bytes) {
    auto place = std::upper_bound(toClient.begin(), toClient.end(), at,
                                  [](uint64_t t, const auto& entry) { return t < entry.first; });
    for (uint8_t b : bytes) place = std::next(toClient.insert(place, {at, b}));
  }
  // The notices a server that polls its lines has sent by now.
  void poll() {
    for (; modemNoticeEveryNs > 0 && nextModemNoticeNs <= clock.nowNs();
         nextModemNoticeNs += modemNoticeEveryNs) {
      sayAt(nextModemNoticeNs, {IAC, SB, 44, 107, 0x20, IAC, SE});
    }
  }
  size_t unacknowledgedNow() {
    while (!acks.empty() && acks.front().first <= clock.nowNs()) acks.pop_front();
    size_t count = unacknowledged;
    for (const auto& ack : acks) count += ack.second;
    return count;
  }
  void answerSub(const Bytes& s) {
    subs.push_back(Bytes(s.begin() + 1, s.end()));
    if (s.size() < 3 || s[0] != 44) return;
    Bytes value(s.begin() + 2, s.end());
    const uint8_t command = s[1];
    const bool question = command == 1 && value == Bytes{0, 0, 0, 0};
    if (command == 1 && rateAnswer) {
      value = {static_cast<uint8_t>(*rateAnswer >> 24), static_cast<uint8_t>(*rateAnswer >> 16),
               static_cast<uint8_t>(*rateAnswer >> 8), static_cast<uint8_t>(*rateAnswer)};
    }
    if (command == 11) return;  // SET-MODEMSTATE-MASK has no answer
    if (command == 10) {        // SET-LINESTATE-MASK: the line's state, where the server knows it
      if (tellsEmpty) notice(clock.nowNs() + answerDelayNs, 0x60);
      return;
    }
    const bool line = command == 5 && !value.empty() && value[0] >= 7;
    if (!line && !answersSettings) return;
    if (command == 5 && (value[0] == 8 || value[0] == 9)) dtr = value[0] == 8;
    if (!line || confirmLines) {
      Bytes answer = {IAC, SB, 44, static_cast<uint8_t>(command + 100)};
      for (uint8_t b : value) {
        answer.push_back(b);
        if (b == IAC) answer.push_back(IAC);
      }
      answer.insert(answer.end(), {IAC, SE});
      say(answer, answerDelayNs + (question ? questionDelayNs : 0));
    }
    if (line && dsrFollowsDtr) {
      say({IAC, SB, 44, 107, static_cast<uint8_t>(dtr ? 0x20 : 0x00), IAC, SE}, answerDelayNs);
    }
  }
  void notice(uint64_t at, uint8_t lineState) {
    for (uint8_t b : Bytes{IAC, SB, 44, 106, lineState, IAC, SE}) toClient.emplace_back(at, b);
  }
  bool readable() const {
    const bool due = !toClient.empty() && toClient.front().first <= clock.nowNs();
    return due || ended || flood || chatter || !endless.empty();
  }
  // A data byte into the far UART, which sends it after the ones before.
  void wire(uint8_t b) {
    data.push_back(b);
    dataTimes.push_back(clock.nowNs());
    if (!farBusy && tellsEmpty && !noticesStop) notice(clock.nowNs() + noticeDelayNs, 0x00);
    farBusy = true;
    farEndNs = std::max(farEndNs, clock.nowNs()) + farFrameNs;
  }
  // What the far UART has done by now; its notice once it is empty.
  void runFarUart() {
    if (!farBusy || farEndNs > clock.nowNs()) return;
    farBusy = false;
    if (tellsEmpty && !noticesStop) notice(farEndNs + noticeDelayNs, 0x60);
  }
  void take(uint8_t b) {
    if (!telnet) {
      wire(b);
      return;
    }
    switch (state) {
      case Data:
        if (b == IAC) {
          state = Iac;
        } else {
          wire(b);
        }
        break;
      case Iac:
        if (b == IAC) {
          wire(b);
          state = Data;
        } else if (b == SB) {
          sub.clear();
          state = Sub;
        } else if (b >= WILL && b <= DONT) {
          verb = b;
          state = Verb;
        } else {
          state = Data;
        }
        break;
      case Verb:
        options.push_back({clock.nowNs(), {verb, b}});
        if (verb == WILL && b == 44)
          say({IAC, static_cast<uint8_t>(refuseComPort ? DONT : DO), 44});
        if (verb == WILL && b == 0) say({IAC, DO, 0});
        if (verb == DO && b == 0) say({IAC, WILL, 0});
        state = Data;
        break;
      case Sub:
        if (b == IAC) {
          state = SubIac;
        } else {
          sub.push_back(b);
        }
        break;
      case SubIac:
        if (b == IAC) {
          sub.push_back(IAC);
          state = Sub;
        } else {
          answerSub(sub);
          state = Data;
        }
        break;
    }
    if (data.size() >= closeAfterData) ended = true;
  }
};

class FakeTransport : public NetTransport {
 public:
  explicit FakeTransport(FakeServer& server) : s_(server) {}

  Connect connect(const std::string&, const std::string&, uint64_t, std::string& why) override {
    if (s_.connectResult != Connect::Connected) {
      why = s_.connectWhy;
      return s_.connectResult;
    }
    s_.connected = true;
    s_.nextModemNoticeNs = s_.clock.nowNs() + s_.modemNoticeEveryNs;
    s_.say(Bytes(s_.greeting.begin(), s_.greeting.end()));
    if (s_.closeAtConnect) s_.ended = true;
    return Connect::Connected;
  }
  Io send(std::span<const uint8_t> bytes, size_t& count, NetFailure&) override {
    s_.mostQueued = std::max(s_.mostQueued, bytes.size());
    ++s_.sends;
    count = 0;
    if (s_.takesNothing) return Io::Again;
    count = bytes.size();
    if (s_.ended) return Io::Done;  // a closed peer: the bytes are lost
    if (s_.delayedAckNs > 0) s_.acks.emplace_back(s_.clock.nowNs() + s_.delayedAckNs, count);
    for (uint8_t b : bytes) s_.take(b);
    return Io::Done;
  }
  Io receive(std::span<uint8_t> bytes, size_t& count, NetFailure&) override {
    ++s_.receives;
    count = 0;
    s_.runFarUart();
    s_.poll();
    if (s_.flood) {
      // A client that never stops reading would hang the test: give up loudly.
      if (++s_.floodReads > 1'000'000) return Io::Closed;
      s_.clock.advanceNs(100'000);
      std::fill(bytes.begin(), bytes.end(), uint8_t{'z'});
      count = bytes.size();
      return Io::Done;
    }
    if (!s_.endless.empty() && s_.toClient.empty()) {
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = s_.endless[i % s_.endless.size()];
      count = bytes.size();
      return Io::Done;
    }
    if (s_.chatter && s_.toClient.empty()) {
      std::fill(bytes.begin(), bytes.end(), uint8_t{'z'});
      count = bytes.size();
      return Io::Done;
    }
    while (count < bytes.size() && !s_.toClient.empty() &&
           s_.toClient.front().first <= s_.clock.nowNs()) {
      bytes[count++] = s_.toClient.front().second;
      s_.toClient.pop_front();
    }
    if (count > 0) return Io::Done;
    if (s_.ended && s_.toClient.empty()) return Io::Closed;
    return Io::Again;
  }
  bool wait(bool forWrite, uint64_t timeoutNs) override {
    ++s_.waits;
    uint64_t until = s_.clock.nowNs() + timeoutNs;
    if (!s_.toClient.empty()) until = std::min(until, s_.toClient.front().first);
    if (s_.farBusy && s_.tellsEmpty) until = std::min(until, s_.farEndNs + s_.noticeDelayNs);
    if (s_.modemNoticeEveryNs > 0) until = std::min(until, s_.nextModemNoticeNs);
    if (s_.ended) until = s_.clock.nowNs();
    s_.clock.sleepUntilNs(until);
    // As a socket tells it: whether a read would find something.
    s_.runFarUart();
    s_.poll();
    return forWrite || s_.readable();
  }
  // A wait that what the server says does not end.
  bool sleep(uint64_t timeoutNs) override {
    ++s_.waits;
    s_.clock.sleepUntilNs(s_.clock.nowNs() + timeoutNs);
    s_.runFarUart();
    s_.poll();
    return s_.readable();
  }
  bool unacknowledged(size_t& count) override {
    count = s_.unacknowledgedNow();
    return true;
  }
  void shutdownSend() override {
    s_.shutDown = true;
    s_.ended = true;
  }
  void close() override { s_.closed = s_.connected; }
  std::string peer() const override { return s_.connected ? "inet-192.0.2.7:2217" : ""; }

 private:
  FakeServer& s_;
};

class NetLines : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeServer server{*clock};
  std::vector<std::string> notes;
  // The machine's network line locks; this test's runs have pid 100.
  MemoryLineLocks machine;
  // How long a line waits for the server's answers to its settings.
  uint64_t answerTimeoutNs = NetLine::Options{}.answerTimeoutNs;
  // The run's --timeout; none by default.
  std::optional<uint32_t> timeoutMs;

  std::unique_ptr<NetLine> device(NetKind kind = NetKind::Rfc2217, bool dsrFromDtr = false) {
    return deviceOn(server, kind, dsrFromDtr);
  }
  // A device on a server of the test's own, for tables of servers.
  std::unique_ptr<NetLine> deviceOn(FakeServer& far, NetKind kind = NetKind::Rfc2217,
                                    bool dsrFromDtr = false) {
    NetLine::Options options;
    options.host = "bench";
    options.port = "2217";
    options.name = kind == NetKind::Rfc2217 ? "rfc2217://bench:2217" : "tcp://bench:2217";
    options.dsrFollowsDtr = dsrFromDtr;
    options.clock = clock;
    options.transport = std::make_unique<FakeTransport>(far);
    options.lock = machine.lockFor(100);
    options.diagnostics = [this](const std::string& line) { notes.push_back(line); };
    options.answerTimeoutNs = answerTimeoutNs;
    options.timeoutMs = timeoutMs;
    if (kind == NetKind::RawTcp) return std::make_unique<TcpDevice>(std::move(options));
    return std::make_unique<Rfc2217Device>(std::move(options));
  }
  static void send(NetLine& d, const Bytes& bytes) {
    for (uint8_t b : bytes) {
      while (!d.readyForByte()) {
      }
      d.transmit(b);
    }
  }
  static const LineFormat k8N1;
};
const LineFormat NetLines::k8N1{115'200, 8, Parity::None, StopBits::One};

TEST_F(NetLines, TheProbesWaitStartsWhenTheServerHasConfirmedTheLinesAndDsrIsTheNotifiedOne) {
  auto d = device();
  d->setModemLines(true, true);
  EXPECT_FALSE(d->dsr());  // nothing notified yet
  const uint64_t before = clock->nowNs();
  d->drain();
  EXPECT_GE(clock->nowNs() - before, server.answerDelayNs);
  EXPECT_TRUE(d->dsr());
  // The lines and the mask went out as COM port commands: mask DSR and its change.
  EXPECT_EQ(server.subs, (std::vector<Bytes>{{11, 0x22}, {10, 0x40}, {5, 8}, {5, 11}}));
  d->setModemLines(false, false);
  d->drain();
  EXPECT_FALSE(d->dsr());
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, AServerThatNeverConfirmsTheLinesIsWaitedForOnceAndNamed) {
  server.confirmLines = false;
  auto d = device();
  d->setModemLines(true, true);
  const uint64_t before = clock->nowNs();
  d->drain();
  EXPECT_GE(clock->nowNs() - before, 1'000 * kMs);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("rfc2217://bench:2217: the server does not confirm DTR and RTS"),
            std::string::npos);
  d->setModemLines(false, false);
  const uint64_t again = clock->nowNs();
  d->drain();
  EXPECT_LT(clock->nowNs() - again, 10 * kMs);
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(NetLines, WithDsrFromDtrNothingIsAskedOrAwaitedAndDsrFollowsDtr) {
  server.confirmLines = false;
  auto d = device(NetKind::Rfc2217, true);
  d->setModemLines(true, true);
  const uint64_t before = clock->nowNs();
  d->drain();
  EXPECT_LT(clock->nowNs() - before, 10 * kMs);
  EXPECT_TRUE(d->dsr());
  d->setModemLines(false, true);
  EXPECT_FALSE(d->dsr());
  EXPECT_EQ(server.subs, (std::vector<Bytes>{{10, 0x40}, {5, 8}, {5, 11}, {5, 9}}));
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, TheLineIsSetAsTheUartIsProgrammedAndEachAnswerChecked) {
  auto d = device();
  d->configure(k8N1);
  EXPECT_EQ(
      server.subs,
      (std::vector<Bytes>{{11, 0x22},
                          {10, 0x40},
                          {1, 0x00, 0x01, 0xC2, 0x00},
                          {2, 8},
                          {3, 1},
                          {4, 1},
                          {5, 1},
                          {1, 0, 0, 0, 0}}));  // then the rate asked back: the settings carried out
  EXPECT_EQ(d->status(), PortStatus::Ok);
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, TheFirstByteWaitsForTheServersAnswersToTheLineSettings) {
  // A server that sets its line as it answers: nothing may reach its line before.
  server.answerDelayNs = 300 * kMs;
  auto d = device(NetKind::Rfc2217, true);
  const uint64_t start = clock->nowNs();
  d->configure(k8N1);
  send(*d, {0x02, 0xFD});
  d->drain();
  ASSERT_EQ(server.data, (Bytes{0x02, 0xFD}));
  EXPECT_GE(server.dataTimes[0], start + 300 * kMs);
  // The rate asked back goes with the settings: one round trip, not two.
  EXPECT_LT(server.dataTimes[0], start + 2 * 300 * kMs);
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, TheFirstByteWaitsUntilTheServerHasCarriedOutTheSettings) {
  // The settings answered at once, the rate asked back answered only once the
  // server's device has the new rate: nothing may reach its line before.
  server.questionDelayNs = 200 * kMs;
  auto d = device(NetKind::Rfc2217, true);
  const uint64_t start = clock->nowNs();
  d->configure(k8N1);
  send(*d, {0x02, 0xFD});
  d->drain();
  ASSERT_EQ(server.data, (Bytes{0x02, 0xFD}));
  EXPECT_GE(server.dataTimes[0], start + 200 * kMs);
  EXPECT_EQ(d->status(), PortStatus::Ok);
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, ALineTheServerDoesNotSetCannotBeUsed) {
  struct Case {
    std::optional<uint32_t> rateAnswer;
    bool answers;
    const char* why;
    uint64_t limitNs = 5'000 * kMs;
  };
  for (const Case& c :
       {Case{9600, true, "the server answered 9600 baud"},
        Case{std::nullopt, false, "no answer from the server within 5 seconds"},
        Case{std::nullopt, false, "no answer from the server within 1 second", 1'000 * kMs}}) {
    answerTimeoutNs = c.limitNs;
    FakeServer fresh(*clock);
    fresh.rateAnswer = c.rateAnswer;
    fresh.answersSettings = c.answers;
    auto d = deviceOn(fresh);
    notes.clear();
    d->configure(k8N1);
    EXPECT_EQ(d->status(), PortStatus::LineLost) << c.why;
    ASSERT_EQ(notes.size(), 1u) << c.why;
    EXPECT_EQ(notes[0], std::string("rfc2217://bench:2217: cannot set the line to 115200 8N1, so "
                                    "it cannot be used: ") +
                            c.why);
    send(*d, {0x02, 0xFD});
    EXPECT_TRUE(fresh.data.empty()) << c.why;
  }
}

// Servers that never stop sending: each ends the line within its time limit,
// and what waits to go to the server stays small.
TEST_F(NetLines, AFloodingServerLosesTheLineInBoundedTimeAndMemory) {
  struct Case {
    const char* what;
    NetKind kind;
    Bytes endless;
    bool takesNothing;
    uint64_t withinNs;
    const char* why;
  };
  const Case cases[] = {
      {"options, read",
       NetKind::Rfc2217,
       {IAC, WILL, 1, IAC, DO, 24},
       false,
       100 * kMs,
       "the server keeps negotiating telnet options"},
      {"options, unread",
       NetKind::Rfc2217,
       {IAC, WILL, 1, IAC, DO, 24},
       true,
       100 * kMs,
       "the server keeps negotiating telnet options"},
      {"data, unread",
       NetKind::RawTcp,
       {'z'},
       true,
       10'100 * kMs,
       "line lost: the server has taken no bytes for 10 seconds"},
  };
  for (const Case& c : cases) {
    FakeServer fresh(*clock);
    fresh.telnet = c.kind == NetKind::Rfc2217;
    auto d = deviceOn(fresh, c.kind, true);
    notes.clear();
    d->configure(k8N1);
    send(*d, Bytes(200, 0x11));  // the line in use
    fresh.endless = c.endless;
    fresh.takesNothing = c.takesNothing;
    const uint64_t start = clock->nowNs();
    for (int i = 0; i < 100'000 && d->status() == PortStatus::Ok; ++i) {
      send(*d, Bytes(100, 0x22));
      d->drain();
    }
    EXPECT_EQ(d->status(), PortStatus::LineLost) << c.what;
    EXPECT_LE(clock->nowNs() - start, c.withinNs) << c.what;
    EXPECT_LE(fresh.mostQueued, 8'192u) << c.what;
    ASSERT_EQ(notes.size(), 1u) << c.what;
    EXPECT_NE(notes[0].find(c.why), std::string::npos) << notes[0];
  }
}

// The run's limit (--timeout) in place of the line's own 10 seconds, shorter
// or longer: a server that takes no bytes is lost once it has taken none for
// that long, and not before.
TEST_F(NetLines, WithALimitAServerThatTakesNothingIsLostAtThatLimit) {
  struct Case {
    NetKind kind;
    std::optional<uint32_t> timeoutMs;
    uint64_t limitNs;
    const char* note;
  };
  const Case cases[] = {
      {NetKind::RawTcp, std::nullopt, 10'000 * kMs,
       "tcp://bench:2217: line lost: the server has taken no bytes for 10 seconds"},
      {NetKind::RawTcp, 3'000, 3'000 * kMs,
       "tcp://bench:2217: no byte taken for 3 s (--timeout 3): the line is taken as lost"},
      {NetKind::Rfc2217, 2'500, 2'500 * kMs,
       "rfc2217://bench:2217: no byte taken for 2.5 s (--timeout 2.5): the line is taken as "
       "lost"},
      {NetKind::Rfc2217, 30'000, 30'000 * kMs,
       "rfc2217://bench:2217: no byte taken for 30 s (--timeout 30): the line is taken as lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    FakeServer fresh(*clock);
    fresh.telnet = c.kind == NetKind::Rfc2217;
    timeoutMs = c.timeoutMs;
    auto d = deviceOn(fresh, c.kind, true);
    notes.clear();
    d->configure(k8N1);
    send(*d, Bytes(200, 0x11));  // the line in use
    fresh.takesNothing = true;
    const uint64_t start = clock->nowNs();
    for (int i = 0; i < 100'000 && d->status() == PortStatus::Ok; ++i) {
      send(*d, Bytes(100, 0x22));
      if (i % 10 == 9) d->drain();
    }
    EXPECT_EQ(d->status(), PortStatus::LineLost);
    EXPECT_GE(clock->nowNs() - start, c.limitNs);
    EXPECT_LE(clock->nowNs() - start, c.limitNs + 100 * kMs);
    EXPECT_EQ(notes, std::vector<std::string>{c.note});
  }
}

TEST_F(NetLines, AServerThatNeverAcknowledgesTheLastBytesLosesTheLine) {
  // The network gone without a word, or a server that stopped reading: the
  // bytes wait in our kernel, and the end of the job is not a success.
  server.unacknowledged = 24;
  auto d = device(NetKind::Rfc2217, true);
  d->configure(k8N1);
  send(*d, Bytes(300, 0x11));
  const uint64_t start = clock->nowNs();
  d->drain();
  EXPECT_GE(clock->nowNs() - start, 2'000 * kMs);
  EXPECT_LE(clock->nowNs() - start, 2'200 * kMs);
  EXPECT_EQ(d->status(), PortStatus::LineLost);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "rfc2217://bench:2217: line lost: 24 bytes were not acknowledged by the "
                       "server within 2 seconds (the network or the server is gone)"}));
}

TEST_F(NetLines, DataIsDoubledAndPacedSoThatAPauseStartsWhenTheFarWireIsDone) {
  auto d = device();
  d->configure(k8N1);
  Bytes bytes(1'000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const uint64_t start = clock->nowNs();
  send(*d, bytes);
  d->drain();
  EXPECT_EQ(server.data, bytes);  // every 0xFF doubled on the way and undone at the far end
  // Never more than about 10 ms of line ahead of the far wire.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t wireAt = start + i * kFrameNs;
    EXPECT_LE(server.dataTimes[i], wireAt + 11 * kMs) << i;
  }
  // The pause may start only once the last byte has left the far UART.
  EXPECT_GE(clock->nowNs(), start + bytes.size() * kFrameNs);
  EXPECT_TRUE(d->lineIdle());
}

// Before a pause the far UART has sent its last bit, whatever its clock: as
// the server tells it where it tells, else on the line clock with a margin
// sized for a UART's rate error, small beside the 1 % a network line may cost.
TEST_F(NetLines, APauseStartsOnceTheFarUartIsDoneAsTheServerTellsOrOnTheClockWithItsMargin) {
  constexpr size_t kStretch = 32'768;
  constexpr uint64_t kLineNs = kStretch * 10 * 1'000'000'000ull / 115'200;
  constexpr uint64_t kMarginNs = 2 * kMs + kLineNs / 400;  // the clock's margin for this stretch
  struct Case {
    const char* what;
    bool tells;
    bool noticesStop;
    uint64_t farFrameNs;
    uint64_t fromNs, toNs;  // where the drain ends, after the far wire's end on the clock
  };
  const Case cases[] = {
      {"the clock, an exact UART", false, false, kFrameNs, kMarginNs, kMarginNs + kMs},
      {"the clock, a UART 0.25 % slow", false, false, kFrameNs * 1'0025 / 1'0000, kMarginNs,
       kMarginNs + kMs},
      {"told, an exact UART", true, false, kFrameNs, 200'000, 200'000 + kMs},
      {"told, a UART 2 % slow", true, false, kFrameNs * 102 / 100, kLineNs / 50 + 200'000,
       kLineNs / 50 + 200'000 + kMs},
      {"told once, then never again", true, true, kFrameNs, 50 * kMs + kLineNs / 20,
       50 * kMs + kLineNs / 20 + kMs},
  };
  for (const Case& c : cases) {
    FakeServer far(*clock);
    far.tellsEmpty = c.tells;
    far.noticesStop = c.noticesStop;
    far.farFrameNs = c.farFrameNs;
    auto d = deviceOn(far, NetKind::Rfc2217, true);
    d->configure(k8N1);
    send(*d, Bytes(kStretch, 0x11));
    d->drain();
    ASSERT_EQ(far.data.size(), kStretch) << c.what;
    const uint64_t clockEnd = far.dataTimes[0] + kLineNs;
    EXPECT_GE(clock->nowNs(), far.farEndNs) << c.what << ": the pause would be short";
    EXPECT_GE(clock->nowNs(), clockEnd + c.fromNs) << c.what;
    EXPECT_LE(clock->nowNs(), clockEnd + c.toNs) << c.what;
    EXPECT_EQ(d->status(), PortStatus::Ok) << c.what;
    if (c.noticesStop) {
      // Notices that did not come: the clock and its margin from then on.
      clock->advanceNs(100 * kMs);
      send(*d, Bytes(1'000, 0x22));
      d->drain();
      const uint64_t secondEnd = far.dataTimes[kStretch] + 1'000 * 10 * 1'000'000'000ull / 115'200;
      EXPECT_GE(clock->nowNs(), secondEnd + 2 * kMs) << c.what;
      EXPECT_LE(clock->nowNs(), secondEnd + 3 * kMs) << c.what;
    }
  }
  EXPECT_LT(kMarginNs, kLineNs / 100);
  EXPECT_TRUE(notes.empty());
}

// What a network line costs is its wake-ups and its calls on the socket:
// per batch one wait and one send, and a read only where the wait found
// something to read.
TEST_F(NetLines, ABatchCostsOneWaitAndOneSend) {
  for (NetKind kind : {NetKind::Rfc2217, NetKind::RawTcp}) {
    FakeServer far(*clock);
    far.telnet = kind == NetKind::Rfc2217;
    auto d = deviceOn(far, kind, true);
    d->configure(k8N1);
    send(*d, Bytes(1'000, 0x11));
    d->drain();
    const size_t sends = far.sends, receives = far.receives, waits = far.waits;
    send(*d, Bytes(32'768, 0x22));
    const size_t batches = far.sends - sends;
    EXPECT_GE(batches, 32'768 * kFrameNs / Pacer::kCreditNs);
    EXPECT_EQ(far.receives - receives, 0u);  // the server says nothing meanwhile
    EXPECT_LE(far.waits - waits, batches + 1);
    d->drain();
    EXPECT_EQ(far.data.size(), 33'768u);
    EXPECT_EQ(d->status(), PortStatus::Ok);
  }
  EXPECT_TRUE(notes.empty());
}

// What the server says while the line rests is taken in at the rest's end:
// its notices wake nobody, and what it asks is answered within a rest.
TEST_F(NetLines, WhatTheServerSaysDuringARestWakesNobodyAndIsAnsweredWithinOne) {
  struct Case {
    const char* what;
    bool tellsEmpty;
    uint64_t modemNoticeEveryNs;
  };
  for (const Case& c :
       {Case{"its UART's state", true, 0}, Case{"its lines every 2 ms", false, 2 * kMs}}) {
    FakeServer far(*clock);
    far.tellsEmpty = c.tellsEmpty;
    far.modemNoticeEveryNs = c.modemNoticeEveryNs;
    auto d = deviceOn(far, NetKind::Rfc2217, true);
    d->configure(k8N1);
    send(*d, Bytes(1'000, 0x11));
    d->drain();
    const size_t sends = far.sends, waits = far.waits;
    const uint64_t askedAt = clock->nowNs() + 100 * kMs;
    far.sayAt(askedAt, {IAC, DO, 24});  // terminal type, mid-stretch
    send(*d, Bytes(32'768, 0x22));
    const size_t batches = far.sends - sends;
    EXPECT_LE(far.waits - waits, batches) << c.what;
    auto answer = std::find_if(far.options.begin(), far.options.end(), [](const auto& o) {
      return o.second == Bytes{WONT, 24};
    });
    ASSERT_NE(answer, far.options.end()) << c.what;
    EXPECT_LE(answer->first - askedAt, Pacer::kCreditNs) << c.what;
    d->drain();
    EXPECT_EQ(far.data.size(), 33'768u) << c.what;
    EXPECT_EQ(d->status(), PortStatus::Ok) << c.what;
  }
  EXPECT_TRUE(notes.empty());
}

// A drain before a pause wakes for what it must see, no more: the far wire's
// end on the clock, and the server's notice where it tells. The question that
// brings the server's acknowledgement goes out when the drain starts, so its
// answer is in by then and no delayed acknowledgement holds up the pause.
TEST_F(NetLines, ADrainWakesOnceForTheFarWireAndOnceMoreForAServersNotice) {
  struct Case {
    const char* what;
    bool tellsEmpty;
    size_t wakeUps;
  };
  for (const Case& c : {Case{"the clock", false, 1}, Case{"told", true, 2}}) {
    FakeServer far(*clock);
    far.tellsEmpty = c.tellsEmpty;
    far.delayedAckNs = 40 * kMs;
    auto d = deviceOn(far, NetKind::Rfc2217, true);
    d->configure(k8N1);
    for (int stretch = 0; stretch < 3; ++stretch) {
      send(*d, Bytes(1'000, 0x11));
      const size_t waits = far.waits;
      d->drain();
      EXPECT_EQ(far.waits - waits, c.wakeUps) << c.what << ", stretch " << stretch;
      EXPECT_GE(clock->nowNs(), far.farEndNs) << c.what << ": the pause would be short";
      EXPECT_LE(clock->nowNs(), far.farEndNs + 3 * kMs) << c.what;
      EXPECT_EQ(far.unacknowledgedNow(), 0u) << c.what;
      clock->advanceNs(50 * kMs);
    }
    EXPECT_EQ(d->status(), PortStatus::Ok) << c.what;
  }
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, AServerThatNeverStopsTalkingDoesNotHoldUpTheSending) {
  auto d = device();
  d->configure(k8N1);
  server.chatter = true;
  const Bytes bytes(500, 0x42);
  send(*d, bytes);
  d->drain();
  EXPECT_EQ(server.data, bytes);
  EXPECT_EQ(d->status(), PortStatus::Ok);
}

TEST_F(NetLines, ARefusedComPortOptionIsALineThatCannotBeUsed) {
  server.refuseComPort = true;
  auto d = device();
  d->setModemLines(true, true);
  EXPECT_FALSE(d->dsr());
  EXPECT_EQ(notes, (std::vector<std::string>{"rfc2217://bench:2217: the server refused "
                                             "COM-PORT-OPTION: it does not speak RFC 2217"}));
  EXPECT_TRUE(server.closed);
}

TEST_F(NetLines, AFailedConnectIsNotedOnceWithItsReason) {
  server.connectResult = NetTransport::Connect::Failed;
  server.connectWhy = "connection refused";
  auto d = device();
  d->setModemLines(true, true);
  EXPECT_FALSE(d->dsr());
  d->configure(k8N1);
  send(*d, {1, 2, 3});
  d->drain();
  EXPECT_EQ(notes, (std::vector<std::string>{"rfc2217://bench:2217: connection refused"}));
  EXPECT_EQ(d->status(), PortStatus::Ok);  // not lost: never there
}

TEST_F(NetLines, AnInterruptedConnectSaysNothing) {
  server.connectResult = NetTransport::Connect::Interrupted;
  auto d = device();
  d->setModemLines(true, true);
  EXPECT_FALSE(d->dsr());
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, AServerThatClosesAtOnceHasItsPortInUseAndThatIsTheOnlyNote) {
  for (bool dsrFromDtr : {true, false}) {
    FakeServer fresh(*clock);
    fresh.telnet = false;
    fresh.greeting = "Port already in use\r\n";
    fresh.closeAtConnect = true;
    NetLine::Options options;
    options.host = "bench";
    options.port = "4001";
    options.name = "tcp://bench:4001";
    options.dsrFollowsDtr = dsrFromDtr;
    options.clock = clock;
    options.transport = std::make_unique<FakeTransport>(fresh);
    options.lock = machine.lockFor(100);
    options.diagnostics = [this](const std::string& line) { notes.push_back(line); };
    TcpDevice d(std::move(options));
    notes.clear();
    d.setModemLines(true, true);
    d.drain();
    EXPECT_FALSE(d.dsr());
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "tcp://bench:4001: the server closed the connection at once (its port "
                         "is in use?): \"Port already in use\""}))
        << dsrFromDtr;
  }
}

TEST_F(NetLines, AConnectionClosedMidDownloadIsALostLine) {
  server.closeAfterData = 500;
  auto d = device();
  d->configure(k8N1);
  send(*d, Bytes(2'000, 0x55));
  d->drain();
  EXPECT_EQ(d->status(), PortStatus::LineLost);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "rfc2217://bench:2217: line lost: the server closed the connection");
  EXPECT_TRUE(d->readyForByte());  // polls end
}

// Between two runs on a line kept open (a watch's loads): a server that
// closed the connection meanwhile, after a last word or without one, is
// told without a note, so that the next run connects afresh.
TEST_F(NetLines, BetweenRunsAConnectionTheServerEndedIsToldWithoutANote) {
  struct Case {
    const char* name;
    std::string said;  // what the server sent while the line was idle
    bool ends;         // the server closed the connection
  };
  const Case cases[] = {
      {"left open", "", false},
      {"left open after a word", "idle", false},
      {"closed", "", true},
      {"closed after a word", "bye", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer far{*clock};
    far.telnet = false;
    notes.clear();
    auto d = deviceOn(far, NetKind::RawTcp, true);
    EXPECT_FALSE(d->endedMeanwhile());  // not connected yet: nothing to tell
    d->setModemLines(true, true);
    d->configure(k8N1);
    send(*d, Bytes(300, 0x11));
    d->drain();
    ASSERT_EQ(d->status(), PortStatus::Ok);
    far.say(Bytes(c.said.begin(), c.said.end()));
    far.ended = c.ends;
    EXPECT_EQ(d->endedMeanwhile(), c.ends);
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_EQ(far.data.size(), 300u);
  }
}

TEST_F(NetLines, ARawPortWithoutTheSuffixHasNoModemLines) {
  server.telnet = false;
  auto d = device(NetKind::RawTcp);
  d->setModemLines(true, true);
  EXPECT_FALSE(d->dsr());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("tcp://bench:2217: no modem control lines"), std::string::npos);
  EXPECT_NE(notes[0].find("\"tcp://bench:2217,dsr=dtr\""), std::string::npos);
  d->configure(k8N1);
  send(*d, {0xFF, 0x00});
  d->drain();
  EXPECT_EQ(server.data, (Bytes{0xFF, 0x00}));  // raw: no telnet, no doubling
  EXPECT_TRUE(server.subs.empty());
}

TEST_F(NetLines, TheEndSendsEverythingThenReadsUntilTheServerCloses) {
  auto d = device();
  d->configure(k8N1);
  send(*d, Bytes(300, 0x11));
  d->finish(FinishMode::Drain);
  EXPECT_EQ(server.data.size(), 300u);
  EXPECT_TRUE(server.shutDown);
  EXPECT_TRUE(server.closed);
  EXPECT_TRUE(notes.empty());
}

TEST_F(NetLines, AServerThatKeepsTalkingAtTheEndIsLeftAfterTheCloseTimeLimit) {
  auto d = device();
  d->configure(k8N1);
  send(*d, Bytes(300, 0x11));
  d->drain();
  server.flood = true;
  const uint64_t before = clock->nowNs();
  d->finish(FinishMode::Drain);
  EXPECT_EQ(server.data.size(), 300u);
  EXPECT_TRUE(server.closed);
  EXPECT_LT(server.floodReads, 1'000'000u) << "finish() read for as long as the server sent";
  EXPECT_LE(clock->nowNs() - before, 3'000 * kMs);
}

TEST_F(NetLines, AnInterruptedEndClosesAtOnce) {
  auto d = device();
  d->configure(k8N1);
  send(*d, Bytes(300, 0x11));
  const uint64_t before = clock->nowNs();
  d->finish(FinishMode::Discard);
  EXPECT_FALSE(server.shutDown);
  EXPECT_TRUE(server.closed);
  EXPECT_EQ(clock->nowNs(), before);
}

TEST_F(NetLines, NothingUsedNothingConnected) {
  auto d = device();
  d->drain();
  d->finish(FinishMode::Drain);
  EXPECT_FALSE(server.connected);
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// One run at a time on a line: a second is refused before a byte of it goes
// out, as a local device in use is, and finds no emulator; the end of the
// first run frees the line.
TEST_F(NetLines, ALineAnotherRunHoldsIsRefusedAndFreedAtTheEndOfTheRun) {
  struct Case {
    NetKind kind;
    int64_t holderPid;  // 0: the holder's pid cannot be had
    const char* note;
  };
  const Case cases[] = {
      {NetKind::Rfc2217, 4242, "rfc2217://bench:2217: in use by another program (pid 4242)"},
      {NetKind::RawTcp, 4242, "tcp://bench:2217: in use by another program (pid 4242)"},
      {NetKind::RawTcp, 0, "tcp://bench:2217: in use by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    notes.clear();
    FakeServer second(*clock), third(*clock);
    second.telnet = third.telnet = c.kind == NetKind::Rfc2217;
    {
      // The holder: another run, with its pid, or one a lock cannot tell.
      auto lock = machine.lockFor(c.holderPid);
      int64_t pid = -1;
      std::string why;
      ASSERT_EQ(lock->take("inet-192.0.2.7:2217", pid, why), LineLock::Take::Held);
      auto d = deviceOn(second, c.kind, true);
      d->setModemLines(true, true);
      EXPECT_FALSE(d->dsr());
      d->configure(k8N1);
      send(*d, {1, 2, 3});
      d->drain();
      d->finish(FinishMode::Drain);
      EXPECT_EQ(notes, std::vector<std::string>{c.note});
      EXPECT_TRUE(second.connected);
      EXPECT_TRUE(second.closed);
      EXPECT_TRUE(second.data.empty());
      EXPECT_TRUE(second.options.empty());  // not even the option negotiation
      EXPECT_EQ(second.sends, 0u);
      EXPECT_EQ(d->status(), PortStatus::Ok);  // never there, as a refused connection
      EXPECT_EQ(machine.holder("inet-192.0.2.7:2217"), c.holderPid);
    }
    // The holder has ended: the line is ours, held until our run ends.
    notes.clear();
    auto d = deviceOn(third, c.kind, true);
    d->setModemLines(true, true);
    EXPECT_TRUE(d->dsr());
    EXPECT_EQ(machine.holder("inet-192.0.2.7:2217"), 100);
    d->configure(k8N1);
    send(*d, {1, 2, 3});
    d->drain();
    EXPECT_EQ(machine.holder("inet-192.0.2.7:2217"), 100);
    d->finish(FinishMode::Drain);
    EXPECT_EQ(machine.holder("inet-192.0.2.7:2217"), 0);
    EXPECT_TRUE(notes.empty()) << notes.front();
    EXPECT_EQ(third.data, (Bytes{1, 2, 3}));
  }
}

TEST_F(NetLines, ALockThatCannotBeMadeIsNotedAndTheLineIsNotUsed) {
  class Broken : public LineLock {
   public:
    Take take(const std::string&, int64_t&, std::string& why) override {
      why = "cannot lock the line: no room";
      return Take::Failed;
    }
    void release() override {}
  };
  NetLine::Options options;
  options.host = "bench";
  options.port = "4001";
  options.name = "tcp://bench:4001";
  options.dsrFollowsDtr = true;
  options.clock = clock;
  server.telnet = false;
  options.transport = std::make_unique<FakeTransport>(server);
  options.lock = std::make_unique<Broken>();
  options.diagnostics = [this](const std::string& line) { notes.push_back(line); };
  TcpDevice d(std::move(options));
  d.setModemLines(true, true);
  EXPECT_FALSE(d.dsr());
  send(d, {1, 2, 3});
  d.drain();
  EXPECT_EQ(notes, std::vector<std::string>{"tcp://bench:4001: cannot lock the line: no room"});
  EXPECT_TRUE(server.data.empty());
}

// The line is held while the connection is: a run that has not connected yet
// holds nothing, one refused by its server neither.
TEST_F(NetLines, OnlyAConnectedLineIsHeld) {
  auto unused = device();
  EXPECT_EQ(machine.holder("inet-192.0.2.7:2217"), 0);
  unused.reset();
  FakeServer closing(*clock);
  closing.telnet = false;
  closing.closeAtConnect = true;
  auto d = deviceOn(closing, NetKind::RawTcp, true);
  d->setModemLines(true, true);
  d->drain();
  EXPECT_FALSE(d->dsr());
  EXPECT_EQ(machine.holder("inet-192.0.2.7:2217"), 0);
}

}  // namespace
}  // namespace tavo
