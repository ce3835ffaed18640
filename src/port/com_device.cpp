#include "port/com_device.h"

#include <algorithm>

namespace tavo {

namespace {

constexpr uint64_t kQueueNs = 15'000'000;    // line time handed over ahead of the wire
constexpr uint64_t kLowWaterNs = 3'000'000;  // left queued when a poll takes up sending again
constexpr uint32_t kMinQueueBytes = 8;
constexpr uint64_t kMinSleepNs = 100'000;  // a poll without room sleeps at least this
constexpr uint64_t kSliceNs = 15'000'000;  // and looks for a stop at least this often
constexpr uint64_t kWatchNs = 200'000;     // a drain's last stretch is watched on the clock

ComDevice::Options withClock(ComDevice::Options options) {
  if (!options.clock) options.clock = std::make_shared<MonotonicClock>();
  return options;
}

}  // namespace

ComDevice::ComDevice(std::string name, std::unique_ptr<ComPort> port, Options options)
    : name_(std::move(name)),
      port_(std::move(port)),
      options_(withClock(std::move(options))),
      line_(*options_.clock, kQueueNs, kMinQueueBytes) {}

ComDevice::~ComDevice() {
  if (state_ == State::Open) port_->close();
}

bool ComDevice::usable() {
  if (state_ == State::NotOpened) {
    std::string why;
    if (port_->open(name_, why)) {
      state_ = State::Open;
    } else {
      state_ = State::Unusable;
      if (options_.diagnostics) options_.diagnostics(why);
    }
  }
  return state_ == State::Open && status_ == PortStatus::Ok;
}

void ComDevice::lost(const char* what) {
  if (status_ != PortStatus::Ok) return;
  status_ = PortStatus::LineLost;
  if (options_.diagnostics) {
    options_.diagnostics(name_ + ": line lost while " + what + ": " + port_->lastError());
  }
}

void ComDevice::configure(const LineFormat& format) {
  if (!usable()) return;
  flushPending();
  std::string why;
  if (!port_->setFormat(format, why)) {
    status_ = PortStatus::LineLost;
    if (options_.diagnostics) {
      options_.diagnostics(name_ + ": cannot set the line to " + std::to_string(format.baud) + " " +
                           format.text() + ": " + why);
    }
    return;
  }
  line_.setFormat(format);
  queueBytes_ = line_.queueFrames();
  const uint64_t lowWater =
      kLowWaterNs * 2 * format.baud / (1'000'000'000ull * format.halfBitsPerFrame());
  lowWaterBytes_ = static_cast<uint32_t>(std::clamp<uint64_t>(lowWater, 1, queueBytes_ / 2));
}

void ComDevice::setModemLines(bool dtr, bool rts) {
  if (!usable() || !modemLines_) return;
  flushPending();
  switch (port_->setModemLines(dtr, rts)) {
    case ComPort::Lines::Done:
      break;
    case ComPort::Lines::Missing:
      modemLines_ = false;  // said when DSR is first read
      break;
    case ComPort::Lines::Failed:
      lost("setting DTR and RTS");
      break;
  }
}

void ComDevice::noteNoModemLines() {
  if (!noModemLinesNoted_ && options_.diagnostics) options_.diagnostics(noModemLinesText(name_));
  noModemLinesNoted_ = true;
}

bool ComDevice::dsr() {
  if (!usable()) return false;
  if (modemLines_) {
    bool dsr = false;
    switch (port_->readDsr(dsr)) {
      case ComPort::Lines::Done:
        return dsr;
      case ComPort::Lines::Missing:
        modemLines_ = false;
        break;
      case ComPort::Lines::Failed:
        lost("reading DSR");
        return false;
    }
  }
  noteNoModemLines();
  return false;
}

bool ComDevice::room(uint32_t& bytes, uint32_t& inDriver) {
  if (!port_->queued(inDriver)) {
    lost("sending");
    return false;
  }
  const uint32_t byQueue = inDriver >= queueBytes_ ? 0 : queueBytes_ - inDriver;
  bytes = std::min(byQueue, line_.room());
  return true;
}

void ComDevice::rest(uint64_t ns) {
  const uint64_t now = options_.clock->nowNs();
  options_.clock->sleepUntilNs(now + std::min(ns, kSliceNs));
}

bool ComDevice::flushPending() {
  size_t done = 0;
  while (done < pending_.size() && sending() && !stopping()) {
    size_t n = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(pending_.data());
    if (!port_->write({data + done, pending_.size() - done}, n)) {
      lost("sending");
      break;
    }
    done += n;
    line_.handed(static_cast<uint32_t>(n));
    // The driver took nothing within its write time limit: look for a stop.
    if (n == 0) rest(kMinSleepNs);
  }
  const bool all = done == pending_.size();
  pending_.clear();
  return all;
}

bool ComDevice::readyForByte() {
  if (!usable()) return true;  // nothing is sent, so a poll must not wait
  if (credit_ > 0) return true;
  flushPending();
  if (!sending()) return true;
  uint32_t bytes = 0;
  uint32_t inDriver = 0;
  if (!room(bytes, inDriver)) return true;
  const uint32_t batch = queueBytes_ - lowWaterBytes_;
  if (bytes < batch) {
    // More than the low water mark is still queued: sleep in one go until it
    // is left, on the wire and in the driver, and then take a whole batch.
    const uint64_t byDriver =
        line_.framesNs(inDriver > lowWaterBytes_ ? uint64_t{inDriver} - lowWaterBytes_ : 0);
    rest(std::max({line_.nsUntilRoom(batch), byDriver, kMinSleepNs}));
    if (!room(bytes, inDriver)) return true;
  }
  if (bytes == 0) return false;
  credit_ = bytes;
  return true;
}

bool ComDevice::lineIdle() {
  if (!usable()) return true;
  if (!pending_.empty()) return false;
  if (!line_.idle()) return false;
  uint32_t bytes = 0;
  if (!port_->queued(bytes)) {
    lost("sending");
    return true;
  }
  return bytes == 0;
}

void ComDevice::transmit(uint8_t byte) {
  if (!usable() || !sending()) return;
  pending_.push_back(static_cast<char>(byte));
  if (credit_ > 0) --credit_;
  // The first byte after idle line goes at once: there a pause on the wire
  // ends, and it must not wait for the rest of its batch.
  if (credit_ == 0 || (pending_.size() == 1 && line_.idle())) flushPending();
}

void ComDevice::drain() {
  // Not a use of the line: a port nothing was sent to stays unopened.
  if (!sending()) return;
  credit_ = 0;
  if (!flushPending()) return;
  for (;;) {
    if (!sending() || stopping()) return;
    uint32_t bytes = 0;
    if (!port_->queued(bytes)) return lost("sending");
    const uint64_t onWire = line_.nsUntilIdle();
    if (bytes == 0 && onWire == 0) break;
    if (bytes == 0 && onWire <= kWatchNs) {
      // The last stretch, by the line clock alone, to the microsecond.
      options_.clock->sleepPreciselyUntilNs(line_.idleAtNs());
      continue;
    }
    const uint64_t early = bytes == 0 ? onWire - kWatchNs : onWire;
    rest(std::max({early, line_.framesNs(bytes), kMinSleepNs}));
  }
  // The driver's own word on its transmitter: the last frames in the UART.
  if (!port_->flush()) lost("sending");
}

void ComDevice::finish(FinishMode mode) {
  if (sending()) {
    if (mode == FinishMode::Drain) {
      drain();
    } else {
      pending_.clear();
      port_->discard();
    }
  }
  if (state_ == State::Open) {
    if (status_ != PortStatus::Ok || stopping()) port_->discard();
    port_->close();
  }
  state_ = State::Closed;
}

}  // namespace tavo
