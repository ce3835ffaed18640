#include "port/net_device.h"

#include <algorithm>

namespace tavo {

namespace {

// Before a pause, when the server does not tell that its UART is done: the
// far wire's end on the line clock, plus a margin for what the clock cannot
// see. Every pause is a lower bound, so a pause a little longer costs nothing
// but the run's time.
//  - 1/400 (0.25 %) of the line time since the far wire was last idle, for a
//    far UART slower than its rate. A 16550 on its 1.8432 MHz crystal is
//    exact at 115,200 to the crystal's 100 ppm; USB adapters that divide a
//    48, 24 or 12 MHz clock by a whole number come out 0.16 % fast (115,385),
//    and the others are closer. 0.25 % covers the worst of them, either way,
//    with its crystal, and leaves most of the 1 % a network line may cost
//    beside the line's own time to the rest of the run.
//  - 2 ms, for a server or a network that hands the first bytes of a stretch
//    to the far UART late (a scheduler's tick on a busy machine): the later
//    bytes keep up with the first, as the pacer keeps the far UART fed.
constexpr uint64_t kMarginNs = 2'000'000;
constexpr uint64_t kMarginShare = 400;
// A server that tells when its UART's shift register is empty is waited for
// instead, from the far wire's end on the line clock, up to 50 ms (a round
// trip and a server that polls its UART) and 1/20 of the stretch (a UART 5 %
// slow, beyond what any receiver takes). A notice that does not come within
// that is a server whose notices are not to be trusted: the clock from then on.
constexpr uint64_t kNoticeWaitNs = 50'000'000;
constexpr uint64_t kNoticeWaitShare = 20;
// Waits look at the run's state this often; a rest of the pacer goes in one.
constexpr uint64_t kSliceNs = Pacer::kCreditNs;
constexpr uint64_t kRoomWaitNs = 10'000'000;
// Nothing wakes a wait when the server acknowledges: the wait for it looks
// this often. A server that answered us lately holds its acknowledgements
// back up to 40 ms (its kernel hopes to send them with an answer), and a
// pause would start up to a whole slice after them.
constexpr uint64_t kAckSliceNs = 4'000'000;
// How long the first byte waits for the answer to the question after the settings.
constexpr uint64_t kSettingsQuestionNs = 1'000'000'000;
constexpr size_t kGreetingBytes = 80;  // what a server's first words are kept for a note
constexpr size_t kReceiveChunk = 4096;
constexpr int kReadsPerPump = 16;
// What may wait to go to the server: the data is paced to a few hundred
// bytes and the answers to a server's requests are few, so more than this is
// a server that talks and does not take what it is told.
constexpr size_t kOutputCap = 4096;
// Option requests a server may make in one connection: a server asks for a
// handful; one that keeps asking would get an answer to each for ever.
constexpr uint64_t kMaxOptionRequests = 100;
// The modem state bits asked for: DSR and its change, so that a falling DSR
// is notified too.
constexpr uint8_t kModemMask = telnet::kModemDsr | telnet::kModemDeltaDsr;

// RFC 2217 codes of the line format.
uint8_t parityCode(Parity p) {
  switch (p) {
    case Parity::None:
      return 1;
    case Parity::Odd:
      return 2;
    case Parity::Even:
      return 3;
    case Parity::Mark:
      return 4;
    case Parity::Space:
      return 5;
  }
  return 1;
}
uint8_t stopCode(StopBits s) {
  switch (s) {
    case StopBits::One:
      return 1;
    case StopBits::Two:
      return 2;
    case StopBits::OneAndHalf:
      return 3;
  }
  return 1;
}

// SET-CONTROL answers come in groups: outbound flow control, DTR, RTS. An
// answer settles the oldest request of its group.
int answerGroup(uint8_t command, const std::vector<uint8_t>& value) {
  if (command != telnet::kServerReply + telnet::kSetControl || value.empty()) return 0;
  const uint8_t v = value[0];
  if (v <= 3) return 1;
  if (v >= 7 && v <= 9) return 2;
  if (v >= 10 && v <= 12) return 3;
  return 4 + v;
}

bool isModemLineAnswer(uint8_t command, const std::vector<uint8_t>& value) {
  const int group = answerGroup(command, value);
  return group == 2 || group == 3;
}

std::string describeAnswer(uint8_t command, const std::vector<uint8_t>& value) {
  const uint8_t asked = static_cast<uint8_t>(command - telnet::kServerReply);
  const uint32_t v0 = value.empty() ? 0 : value[0];
  switch (asked) {
    case telnet::kSetBaudrate: {
      uint32_t rate = 0;
      for (size_t i = 0; i < value.size() && i < 4; ++i) rate = rate << 8 | value[i];
      return std::to_string(rate) + " baud";
    }
    case telnet::kSetDatasize:
      return std::to_string(v0) + " data bits";
    case telnet::kSetParity:
      return "parity code " + std::to_string(v0);
    case telnet::kSetStopsize:
      return "stop bit code " + std::to_string(v0);
    default:
      return "control code " + std::to_string(v0);
  }
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

NetDevice::Options withDefaults(NetDevice::Options options) {
  if (!options.clock) options.clock = std::make_shared<MonotonicClock>();
  if (!options.transport) options.transport = std::make_unique<TcpTransport>(options.interrupted);
  return options;
}

}  // namespace

NetDevice::NetDevice(Options options)
    : options_(withDefaults(std::move(options))), pacer_(*options_.clock) {}

NetDevice::~NetDevice() {
  closeConnection();
}

bool NetDevice::usable() {
  if (state_ == State::NotOpened) open();
  return sending();
}

bool NetDevice::refuse(const std::string& reason) {
  if (options_.diagnostics) options_.diagnostics(options_.name + ": " + reason);
  closeConnection();
  state_ = State::Unusable;
  return false;
}

void NetDevice::lost(const std::string& what, bool closed) {
  if (state_ != State::Open || status_ != PortStatus::Ok) return;
  if (!sentData_) {
    // Nothing of the run has gone out yet: a server that ends the connection
    // now has turned us away, as it does when another client holds its port.
    if (!closed) {
      refuse(what);
      return;
    }
    std::string text = "the server closed the connection at once (its port is in use?)";
    const std::string words =
        printable(options_.kind == NetKind::Rfc2217 ? session_.firstData() : greeting_);
    if (!words.empty()) text += ": \"" + words + "\"";
    refuse(text);
    return;
  }
  status_ = PortStatus::LineLost;
  if (options_.diagnostics) options_.diagnostics(options_.name + ": line lost: " + what);
}

bool NetDevice::open() {
  state_ = State::Unusable;
  if (options_.host.empty() || options_.port.empty()) {
    return refuse("not a network address of the form HOST:PORT or [IPv6]:PORT");
  }
  std::string why;
  switch (
      options_.transport->connect(options_.host, options_.port, options_.connectTimeoutNs, why)) {
    case NetTransport::Connect::Interrupted:
      closeConnection();
      return false;
    case NetTransport::Connect::Failed:
      return refuse(why);
    case NetTransport::Connect::Connected:
      break;
  }
  state_ = State::Open;
  lastProgressNs_ = now();
  if (options_.kind == NetKind::Rfc2217) {
    if (!negotiate()) return false;
  }
  return state_ == State::Open;
}

bool NetDevice::negotiate() {
  session_.start();
  using telnet::kBinary;
  using telnet::kComPort;
  const bool settled = waitFor(
      [this] {
        return session_.ready() || session_.refusedOurs(kComPort) || session_.refusedOurs(kBinary);
      },
      options_.connectTimeoutNs);
  if (state_ != State::Open) return false;
  if (stopRequested()) {
    closeConnection();
    state_ = State::Unusable;
    return false;
  }
  if (session_.refusedOurs(kComPort)) {
    return refuse("the server refused COM-PORT-OPTION: it does not speak RFC 2217");
  }
  if (session_.refusedOurs(kBinary)) return refuse("the server refused binary transmission");
  if (!settled) {
    return refuse("no answer to the RFC 2217 negotiation within " +
                  std::to_string(options_.connectTimeoutNs / 1'000'000'000u) + " seconds");
  }
  if (!options_.dsrFollowsDtr) {
    const uint8_t mask = kModemMask;
    session_.sendComPort(telnet::kSetModemstateMask, std::span<const uint8_t>(&mask, 1));
  }
  // Notices of the far UART's shift register, where the server has them.
  const uint8_t lineMask = telnet::kLineShiftEmpty;
  session_.sendComPort(telnet::kSetLinestateMask, std::span<const uint8_t>(&lineMask, 1));
  pump();
  return state_ == State::Open;
}

std::vector<uint8_t>& NetDevice::output() {
  return options_.kind == NetKind::Rfc2217 ? session_.output() : rawOutput_;
}

void NetDevice::pump() {
  if (!sending()) return;
  uint8_t buffer[kReceiveChunk];
  // A bounded number of reads, so that a server that never stops talking
  // cannot hold up the sending.
  for (int reads = 0; reads < kReadsPerPump; ++reads) {
    size_t count = 0;
    NetFailure failure;
    const NetTransport::Io got = options_.transport->receive(buffer, count, failure);
    if (got == NetTransport::Io::Again) break;
    if (got == NetTransport::Io::Closed) return lost("the server closed the connection", true);
    if (got == NetTransport::Io::Failed) {
      // A reset before anything of the run went out is a server turning us away.
      return lost(failure.text, failure.kind == NetError::Reset);
    }
    if (greeting_.size() < kGreetingBytes) {
      greeting_.append(reinterpret_cast<const char*>(buffer),
                       std::min(count, kGreetingBytes - greeting_.size()));
    }
    if (options_.kind == NetKind::Rfc2217) {
      session_.receive(std::span<const uint8_t>(buffer, count));
      if (session_.optionRequests() > kMaxOptionRequests) {
        return lost("the server keeps negotiating telnet options (more than " +
                    std::to_string(kMaxOptionRequests) + " requests)");
      }
      if (output().size() > kOutputCap) {
        return lost("the server sends and does not take what it is answered (more than " +
                    std::to_string(kOutputCap) + " bytes waiting)");
      }
    }
  }
  if (options_.kind == NetKind::Rfc2217) takeMessages();
  std::vector<uint8_t>& out = output();
  while (!out.empty()) {
    size_t count = 0;
    NetFailure failure;
    const NetTransport::Io put = options_.transport->send(out, count, failure);
    if (put == NetTransport::Io::Failed) return lost(failure.text, failure.kind == NetError::Reset);
    if (put != NetTransport::Io::Done || count == 0) break;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
    lastProgressNs_ = now();
  }
  if (out.empty()) lastProgressNs_ = now();
}

void NetDevice::takeMessages() {
  for (telnet::ComPortMessage& message : session_.takeMessages()) {
    if (message.command == telnet::kServerReply + telnet::kNotifyModemstate) {
      if (!message.value.empty()) dsr_ = (message.value[0] & telnet::kModemDsr) != 0;
      continue;
    }
    if (message.command == telnet::kServerReply + telnet::kNotifyLinestate) {
      if (message.value.empty()) continue;
      // A server that reports the bit clear and never set does not know it
      // (ser2net on a pseudo-terminal): only one that has told it set is heard.
      farEmpty_ = (message.value[0] & telnet::kLineShiftEmpty) != 0;
      tellsEmpty_ = tellsEmpty_ || farEmpty_;
      continue;
    }
    if (message.command == telnet::kServerReply + telnet::kSetBaudrate) ++rateAnswers_;
    const int group = answerGroup(message.command, message.value);
    auto match = std::find_if(expected_.begin(), expected_.end(), [&](const Expected& e) {
      return e.command == message.command && answerGroup(e.command, e.value) == group;
    });
    if (match == expected_.end()) continue;  // an answer nobody waits for
    if (match->value != message.value && !isModemLineAnswer(message.command, message.value)) {
      wrongAnswers_.push_back(describeAnswer(message.command, message.value));
    }
    expected_.erase(match);
  }
}

void NetDevice::expect(uint8_t command, std::vector<uint8_t> value) {
  expected_.push_back(
      Expected{static_cast<uint8_t>(command + telnet::kServerReply), std::move(value)});
}

bool NetDevice::waitFor(const std::function<bool()>& done, uint64_t timeoutNs, uint64_t sliceNs) {
  const uint64_t deadline = now() + timeoutNs;
  for (;;) {
    pump();
    if (done()) return true;
    if (!sending() || stopRequested()) return false;
    const uint64_t t = now();
    if (t >= deadline) return false;
    options_.transport->wait(!output().empty(), std::min(deadline - t, sliceNs));
  }
}

void NetDevice::idleUntil(uint64_t untilNs) {
  for (;;) {
    pump();
    if (!sending() || stopRequested()) return;
    const uint64_t t = now();
    if (t >= untilNs) return;
    options_.transport->wait(!output().empty(), std::min(untilNs - t, kSliceNs));
  }
}

uint64_t NetDevice::busyNs() const {
  const uint64_t end = line_.idleAtNs();
  return end > busySinceNs_ ? end - busySinceNs_ : 0;
}

uint64_t NetDevice::quietAtNs() const {
  if (!sentData_) return 0;
  return line_.idleAtNs() + kMarginNs + busyNs() / kMarginShare;
}

void NetDevice::awaitFarWire() {
  if (!sentData_) return;
  if (tellsEmpty_ && !noticesLate_) {
    // Not before the clock's end: a notice sent just before the last bytes
    // reached the server may still arrive after they were handed over.
    const uint64_t end = line_.idleAtNs();
    idleUntil(end);
    const uint64_t bound = end + kNoticeWaitNs + busyNs() / kNoticeWaitShare;
    const uint64_t t = now();
    if (waitFor([this] { return farEmpty_; }, bound > t ? bound - t : 0)) return;
    if (!sending() || stopRequested()) return;
    noticesLate_ = true;
  }
  idleUntil(quietAtNs());
}

void NetDevice::handOver() {
  if (held_.empty() || !sending()) {
    held_.clear();
    return;
  }
  if (line_.idle()) busySinceNs_ = now();  // the far wire was idle: the batch starts now
  line_.handed(static_cast<uint32_t>(held_.size()));
  farEmpty_ = false;  // until the server tells otherwise, after these bytes
  if (options_.kind == NetKind::Rfc2217) {
    session_.send(held_);
  } else {
    rawOutput_.insert(rawOutput_.end(), held_.begin(), held_.end());
  }
  held_.clear();
  sentData_ = true;
  pump();
}

bool NetDevice::flushAll() {
  handOver();
  pacer_.dropCredit();
  const bool sent = waitFor([this] { return output().empty(); }, options_.stallTimeoutNs);
  if (!sent && sending() && !stopRequested()) {
    lost("the server has taken no bytes for " +
         std::to_string(options_.stallTimeoutNs / 1'000'000'000u) + " seconds");
  }
  return sent;
}

void NetDevice::configure(const LineFormat& format) {
  if (!usable()) return;
  handOver();
  pacer_.setFormat(format);
  if (options_.kind != NetKind::Rfc2217) return;  // a raw port's line is set at the server

  using namespace telnet;
  const std::vector<uint8_t> rate = {
      static_cast<uint8_t>(format.baud >> 24), static_cast<uint8_t>(format.baud >> 16),
      static_cast<uint8_t>(format.baud >> 8), static_cast<uint8_t>(format.baud)};
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> settings = {
      {kSetBaudrate, rate},
      {kSetDatasize, {format.dataBits}},
      {kSetParity, {parityCode(format.parity)}},
      {kSetStopsize, {stopCode(format.stopBits)}},
      {kSetControl, {kControlNoFlow}},
  };
  wrongAnswers_.clear();
  for (const auto& [command, value] : settings) {
    session_.sendComPort(command, value);
    expect(command, value);
  }
  auto settingsPending = [this] {
    return std::any_of(expected_.begin(), expected_.end(),
                       [](const Expected& e) { return !isModemLineAnswer(e.command, e.value); });
  };
  const bool answered = waitFor([&] { return !settingsPending(); }, options_.answerTimeoutNs);
  if (!sending() || stopRequested()) return;
  const std::string wanted = std::to_string(format.baud) + " " + format.text();
  std::string why;
  if (!wrongAnswers_.empty()) {
    why = "the server answered";
    for (size_t i = 0; i < wrongAnswers_.size(); ++i) {
      why += (i ? ", " : " ") + wrongAnswers_[i];
    }
  } else if (!answered) {
    why = "no answer from the server within " +
          std::to_string(options_.answerTimeoutNs / 1'000'000'000u) + " seconds";
  } else {
    awaitSettingsCarriedOut();
    return;
  }
  status_ = PortStatus::LineLost;
  if (options_.diagnostics) {
    options_.diagnostics(options_.name + ": cannot set the line to " + wanted + ", so it cannot " +
                         "be used: " + why);
  }
}

void NetDevice::setModemLines(bool dtr, bool rts) {
  if (!usable()) return;
  handOver();
  pacer_.dropCredit();
  dtr_ = dtr;
  rts_ = rts;
  if (options_.kind != NetKind::Rfc2217) return;
  using namespace telnet;
  auto control = [this](uint8_t value) {
    session_.sendComPort(kSetControl, std::span<const uint8_t>(&value, 1));
    if (!linesUnconfirmed_ && !options_.dsrFollowsDtr) expect(kSetControl, {value});
  };
  if (sentDtr_ != static_cast<int>(dtr)) control(dtr ? kControlDtrOn : kControlDtrOff);
  if (sentRts_ != static_cast<int>(rts)) control(rts ? kControlRtsOn : kControlRtsOff);
  sentDtr_ = dtr;
  sentRts_ = rts;
  pump();
}

bool NetDevice::dsr() {
  if (!usable()) return false;
  pump();
  if (!sending()) return false;
  if (options_.dsrFollowsDtr) return dtr_;
  if (options_.kind == NetKind::Rfc2217) return dsr_;
  // A raw TCP port passes bytes only, like a pseudo-terminal. Said when DSR
  // is first read, so that a server that turned us away is the only note.
  if (!noModemLinesNoted_ && options_.diagnostics)
    options_.diagnostics(noModemLinesText(options_.name));
  noModemLinesNoted_ = true;
  return false;
}

bool NetDevice::readyForByte() {
  if (!usable()) return true;  // nothing is sent, so a poll must not wait
  if (pacer_.credit() > 0) return true;
  handOver();
  if (!sending()) return true;
  if (!output().empty()) {
    // The connection holds back: wait for room, and give up on a server
    // that takes nothing at all.
    options_.transport->wait(true, kRoomWaitNs);
    pump();
    if (!sending()) return true;
    if (!output().empty()) {
      if (now() - lastProgressNs_ > options_.stallTimeoutNs) {
        lost("the server has taken no bytes for " +
             std::to_string(options_.stallTimeoutNs / 1'000'000'000u) + " seconds");
        return true;
      }
      return false;
    }
  }
  const bool granted = pacer_.grant(*this);
  return granted || !sending();
}

bool NetDevice::rest(uint64_t untilNs, uint64_t /*ns*/) {
  idleUntil(untilNs);
  return true;
}

bool NetDevice::lineIdle() {
  if (!usable()) return true;
  return held_.empty() && output().empty() && line_.idle();
}

void NetDevice::transmit(uint8_t byte) {
  if (!usable()) return;
  held_.push_back(byte);
  pacer_.took();
  if (pacer_.credit() == 0) handOver();
}

void NetDevice::drain() {
  // Not a use of the line: a line nothing was sent to stays unconnected.
  if (!sending()) return;
  if (!flushAll()) return;
  if (options_.kind == NetKind::Rfc2217 && !options_.dsrFollowsDtr && !linesUnconfirmed_) {
    auto linesPending = [this] {
      return std::any_of(expected_.begin(), expected_.end(),
                         [](const Expected& e) { return isModemLineAnswer(e.command, e.value); });
    };
    if (linesPending() && !waitFor([&] { return !linesPending(); }, options_.linesTimeoutNs) &&
        sending() && !stopRequested()) {
      linesUnconfirmed_ = true;
      std::erase_if(expected_,
                    [](const Expected& e) { return isModemLineAnswer(e.command, e.value); });
      if (options_.diagnostics) {
        options_.diagnostics(options_.name +
                             ": the server does not confirm DTR and RTS, so its line may have no "
                             "modem control lines (add \",dsr=dtr\" to the wiring when the "
                             "emulator is known to be there)");
      }
    }
  }
  awaitFarWire();
  awaitDelivery();
}

// A server may answer a setting before its device has taken it: ser2net was
// seen to pass the first bytes on at the line's old rate under load. It
// handles its client's requests in order, so once it has answered a question
// about the rate (SET-BAUDRATE 0) asked after the settings, they have been
// carried out. A server that does not answer questions is waited for a second.
void NetDevice::awaitSettingsCarriedOut() {
  const size_t before = rateAnswers_;
  const uint8_t ask[4] = {0, 0, 0, 0};
  session_.sendComPort(telnet::kSetBaudrate, ask);
  waitFor([&] { return rateAnswers_ > before; }, kSettingsQuestionNs);
}

void NetDevice::awaitDelivery() {
  if (!sending() || stopRequested()) return;
  size_t left = 0;
  auto delivered = [&] { return !options_.transport->unacknowledged(left) || left == 0; };
  if (options_.kind == NetKind::Rfc2217 && !delivered()) {
    // A question every RFC 2217 server answers at once, the line's rate
    // (SET-BAUDRATE 0): the answer carries the acknowledgement with it.
    const uint8_t ask[4] = {0, 0, 0, 0};
    session_.sendComPort(telnet::kSetBaudrate, ask);
    pump();
  }
  if (waitFor(delivered, options_.deliveryTimeoutNs, kAckSliceNs) || !sending() || stopRequested())
    return;
  lost(std::to_string(left) + " bytes were not acknowledged by the server within " +
       std::to_string(options_.deliveryTimeoutNs / 1'000'000'000u) +
       " seconds (the network or the server is gone)");
}

void NetDevice::finish(FinishMode mode) {
  if (state_ == State::Open && status_ == PortStatus::Ok && mode == FinishMode::Drain &&
      !stopRequested()) {
    if (flushAll()) awaitFarWire();
    if (sending()) {
      // Read until the server closes, so that our close does not reset a
      // connection whose last bytes the server still holds.
      options_.transport->shutdownSend();
      const uint64_t deadline = now() + options_.closeTimeoutNs;
      uint8_t buffer[kReceiveChunk];
      while (!stopRequested()) {
        size_t count = 0;
        NetFailure failure;
        const NetTransport::Io got = options_.transport->receive(buffer, count, failure);
        if (got == NetTransport::Io::Closed || got == NetTransport::Io::Failed) break;
        // The limit holds also for a server that never stops sending.
        const uint64_t t = now();
        if (t >= deadline) break;
        if (got == NetTransport::Io::Done) continue;
        options_.transport->wait(false, std::min(deadline - t, kSliceNs));
      }
    }
  }
  closeConnection();
  state_ = State::Closed;
}

void NetDevice::closeConnection() {
  options_.transport->close();
}

}  // namespace tavo
