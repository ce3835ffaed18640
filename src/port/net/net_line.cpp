#include "port/net/net_line.h"

#include <algorithm>
#include <utility>

#include "port/net/net_connect.h"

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
// Waits look at the run's state this often; a rest of the pacer goes in one.
constexpr uint64_t kSliceNs = Pacer::kCreditNs;
constexpr uint64_t kRoomWaitNs = 10'000'000;
// Nothing wakes a wait when the server acknowledges: the wait for it looks
// this often. A server that answered us lately holds its acknowledgements
// back up to 40 ms (its kernel hopes to send them with an answer), and a
// pause would start up to a whole slice after them.
constexpr uint64_t kAckSliceNs = 4'000'000;
constexpr size_t kReceiveChunk = 4096;
constexpr int kReadsPerPump = 16;

NetLine::Options withDefaults(NetLine::Options options) {
  if (!options.clock) options.clock = std::make_shared<MonotonicClock>();
  if (!options.transport) options.transport = std::make_unique<TcpTransport>(options.interrupted);
  if (!options.lock) options.lock = systemLineLock();
  return options;
}

PacedLine::Options pacedOptions(const NetLine::Options& options) {
  PacedLine::Options paced;
  paced.name = options.name;
  paced.diagnostics = options.diagnostics;
  paced.interrupted = options.interrupted;
  paced.timeoutMs = options.timeoutMs;
  paced.ownLimitNs = options.stallTimeoutNs;
  paced.ownLimitText =
      "line lost: the server has taken no bytes for " + secondsText(options.stallTimeoutNs);
  return paced;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

NetLine::NetLine(Options options, std::unique_ptr<NetProtocol> protocol)
    : options_(withDefaults(std::move(options))),
      protocol_(std::move(protocol)),
      paced_(*this, *options_.clock, pacedOptions(options_)) {
  protocol_->line_ = this;
}

NetLine::~NetLine() {
  closeConnection();
}

bool NetLine::endedMeanwhile() {
  if (paced_.state() != State::Open) return false;
  if (paced_.status() != PortStatus::Ok) return true;
  uint8_t buffer[kReceiveChunk];
  for (int reads = 0; reads < kReadsPerPump; ++reads) {
    size_t count = 0;
    NetFailure failure;
    const NetTransport::Io got = options_.transport->receive(buffer, count, failure);
    if (got == NetTransport::Io::Again) return false;
    if (got != NetTransport::Io::Done) return true;
    protocol_->take(std::span<const uint8_t>(buffer, count));
    if (!sending()) return true;
  }
  return false;
}

bool NetLine::refuse(const std::string& reason) {
  noteOnLine(reason);
  closeConnection();
  paced_.setState(State::Unusable);
  return false;
}

void NetLine::lost(const std::string& what, bool closed) {
  if (!sending()) return;
  if (!sentData_) {
    // Nothing of the run has gone out yet: a server that ends the connection
    // now has turned us away, as it does when another client holds its port.
    if (!closed) {
      refuse(what);
      return;
    }
    std::string text = "the server closed the connection at once (its port is in use?)";
    const std::string words = printable(protocol_->firstWords());
    if (!words.empty()) text += ": \"" + words + "\"";
    refuse(text);
    return;
  }
  paced_.lose("line lost: " + what);
}

void NetLine::unusable(const std::string& text) {
  paced_.lose(text);
}

bool NetLine::open() {
  paced_.setState(State::Unusable);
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
  // Before anything goes out: a line another run holds gets no byte of ours.
  int64_t holder = 0;
  switch (options_.lock->take(options_.transport->peer(), holder, why)) {
    case LineLock::Take::InUse:
      return refuse(inUseText(holder));
    case LineLock::Take::Failed:
      return refuse(why);
    case LineLock::Take::Held:
      break;
  }
  paced_.setState(State::Open);
  paced_.taken();
  if (!protocol_->negotiate() && paced_.state() == State::Open) {
    // Given up without a word: the run is being stopped.
    closeConnection();
    paced_.setState(State::Unusable);
  }
  return paced_.state() == State::Open;
}

void NetLine::pump(bool read) {
  if (!sending()) return;
  uint8_t buffer[kReceiveChunk];
  // A bounded number of reads, so that a server that never stops talking
  // cannot hold up the sending.
  for (int reads = 0; read && reads < kReadsPerPump; ++reads) {
    size_t count = 0;
    NetFailure failure;
    const NetTransport::Io got = options_.transport->receive(buffer, count, failure);
    if (got == NetTransport::Io::Again) break;
    if (got == NetTransport::Io::Closed) return lost("the server closed the connection", true);
    if (got == NetTransport::Io::Failed) {
      // A reset before anything of the run went out is a server turning us away.
      return lost(failure.text, failure.kind == NetError::Reset);
    }
    protocol_->take(std::span<const uint8_t>(buffer, count));
    if (!sending()) return;
  }
  protocol_->taken();
  std::vector<uint8_t>& out = protocol_->output();
  while (!out.empty()) {
    size_t count = 0;
    NetFailure failure;
    const NetTransport::Io put = options_.transport->send(out, count, failure);
    if (put == NetTransport::Io::Failed) return lost(failure.text, failure.kind == NetError::Reset);
    if (put != NetTransport::Io::Done || count == 0) break;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
    paced_.taken();
  }
  if (out.empty()) paced_.taken();
}

bool NetLine::waitFor(const std::function<bool()>& done, uint64_t timeoutNs, uint64_t sliceNs) {
  const uint64_t start = now();
  const uint64_t deadline = timeoutNs > UINT64_MAX - start ? UINT64_MAX : start + timeoutNs;
  for (bool read = true;;) {
    pump(read);
    if (done()) return true;
    if (!sending() || stopRequested()) return false;
    const uint64_t t = now();
    if (t >= deadline) return false;
    read = options_.transport->wait(!protocol_->output().empty(), std::min(deadline - t, sliceNs));
  }
}

void NetLine::idleUntil(uint64_t untilNs) {
  // No read before the first wait: what has come is read at its end.
  for (bool read = false;;) {
    pump(read);
    if (!sending() || stopRequested()) return;
    const uint64_t t = now();
    if (t >= untilNs) return;
    const uint64_t ns = std::min(untilNs - t, kSliceNs);
    // What the server says does not end the wait: a notice would cost a
    // wake-up for nothing the line needs, and a server that talks without
    // end would keep the line awake. It is read and answered at the end,
    // at most a slice later. Only what is owed to the server is waited on.
    read = protocol_->output().empty() ? options_.transport->sleep(ns)
                                       : options_.transport->wait(true, ns);
  }
}

uint64_t NetLine::busyNs() const {
  const uint64_t end = line().idleAtNs();
  return end > busySinceNs_ ? end - busySinceNs_ : 0;
}

uint64_t NetLine::quietAtNs() const {
  if (!sentData_) return 0;
  return line().idleAtNs() + kMarginNs + busyNs() / kMarginShare;
}

void NetLine::awaitFarWire() {
  if (!sentData_) return;
  if (protocol_->farWireTold()) return;
  idleUntil(quietAtNs());
}

void NetLine::handOver() {
  if (held_.empty() || !sending()) {
    held_.clear();
    return;
  }
  LineClock& far = paced_.lineClock();
  if (far.idle()) busySinceNs_ = now();  // the far wire was idle: the batch starts now
  far.handed(static_cast<uint32_t>(held_.size()));
  protocol_->queueData(held_);
  held_.clear();
  sentData_ = true;
  // What the server said meanwhile is read at the next rest or wait.
  pump(false);
}

bool NetLine::flushAll() {
  handOver();
  paced_.pacer().dropCredit();
  // Until the server has taken it all, or has taken nothing for the limit.
  const bool ended =
      waitFor([this] { return protocol_->output().empty() || paced_.takesNothing(); }, UINT64_MAX);
  return ended && sending();
}

void NetLine::configure(const LineFormat& format) {
  if (!usable()) return;
  handOver();
  paced_.pacer().setFormat(format);
  protocol_->setFarLine(format);
}

void NetLine::setModemLines(bool dtr, bool rts) {
  if (!usable()) return;
  handOver();
  paced_.pacer().dropCredit();
  dtr_ = dtr;
  protocol_->sendModemLines(dtr, rts);
}

bool NetLine::dsr() {
  if (!usable()) return false;
  pump();
  if (!sending()) return false;
  if (options_.dsrFollowsDtr) return dtr_;
  return protocol_->farDsr();
}

bool NetLine::readyForByte() {
  if (!usable()) return true;  // nothing is sent, so a poll must not wait
  if (paced_.hasCredit()) return true;
  handOver();
  if (!sending()) return true;
  if (!protocol_->output().empty()) {
    // The connection holds back: wait for room, and give up on a server
    // that takes nothing for the limit.
    options_.transport->wait(true, kRoomWaitNs);
    pump();
    if (!sending()) return true;
    if (!protocol_->output().empty()) return paced_.takesNothing();
  }
  return paced_.grant();
}

bool NetLine::rest(uint64_t untilNs, uint64_t /*ns*/) {
  idleUntil(untilNs);
  return true;
}

bool NetLine::lineIdle() {
  if (!usable()) return true;
  return held_.empty() && protocol_->output().empty() && paced_.lineClock().idle();
}

void NetLine::transmit(uint8_t byte) {
  if (!usable()) return;
  held_.push_back(byte);
  if (paced_.took()) handOver();
}

void NetLine::drain() {
  // Not a use of the line: a line nothing was sent to stays unconnected.
  if (!sending()) return;
  if (!flushAll()) return;
  protocol_->beforeFarWire();
  // Asked for now, the acknowledgement is in by the far wire's end, and the
  // wait for that end, on the clock, takes it in without a wake-up of its own.
  size_t left = 0;
  if (sending() && !delivered(left)) protocol_->hastenAcknowledgement();
  awaitFarWire();
  awaitDelivery();
}

bool NetLine::delivered(size_t& left) {
  return !options_.transport->unacknowledged(left) || left == 0;
}

void NetLine::awaitDelivery() {
  if (!sending() || stopRequested()) return;
  size_t left = 0;
  if (delivered(left)) return;
  if (waitFor([&] { return delivered(left); }, options_.deliveryTimeoutNs, kAckSliceNs) ||
      !sending() || stopRequested())
    return;
  lost(std::to_string(left) + " bytes were not acknowledged by the server within " +
       secondsText(options_.deliveryTimeoutNs) + " (the network or the server is gone)");
}

void NetLine::finish(FinishMode mode) {
  if (sending() && mode == FinishMode::Drain && !stopRequested()) {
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
  paced_.setState(State::Closed);
}

void NetLine::closeConnection() {
  options_.transport->close();
  // The line is free for another run once nothing of ours can reach it.
  options_.lock->release();
}

}  // namespace tavo
