#include "port/local/batched_device.h"

#include <algorithm>
#include <utility>

namespace tavo {

namespace {

constexpr uint64_t kSliceNs = Pacer::kCreditNs;  // a wait looks for a stop at least this often

BatchedDevice::Options withClock(BatchedDevice::Options options) {
  if (!options.clock) options.clock = std::make_shared<MonotonicClock>();
  return options;
}

PacedLine::Options pacedOptions(const std::string& name, const BatchedDevice::Options& options) {
  PacedLine::Options paced;
  paced.name = name;
  paced.diagnostics = options.diagnostics;
  paced.interrupted = options.interrupted;
  paced.timeoutMs = options.timeoutMs;
  return paced;
}

}  // namespace

BatchedDevice::BatchedDevice(std::string name, std::unique_ptr<SerialPort> port, Options options)
    : name_(std::move(name)),
      port_(std::move(port)),
      options_(withClock(std::move(options))),
      paced_(*this, *options_.clock, pacedOptions(name_, options_)) {}

BatchedDevice::~BatchedDevice() {
  closePort();
}

bool BatchedDevice::open() {
  std::string why;
  if (port_->open(name_, why)) return true;
  paced_.note(why);
  return false;
}

void BatchedDevice::lost(const char* what) {
  if (paced_.status() != PortStatus::Ok) return;
  paced_.lose(std::string("line lost while ") + what + ": " + port_->lastError());
}

void BatchedDevice::configure(const LineFormat& format) {
  if (!usable()) return;
  flushPending();
  std::string why;
  if (!port_->setFormat(format, why)) {
    paced_.lose("cannot set the line to " + std::to_string(format.baud) + " " + format.text() +
                ": " + why);
    return;
  }
  paced_.pacer().setFormat(format);
}

void BatchedDevice::setModemLines(bool dtr, bool rts) {
  if (!usable() || !modemLines_) return;
  flushPending();
  switch (port_->setModemLines(dtr, rts)) {
    case SerialPort::Lines::Done:
      break;
    case SerialPort::Lines::Missing:
      modemLines_ = false;  // said when DSR is first read
      break;
    case SerialPort::Lines::Failed:
      lost("setting DTR and RTS");
      break;
  }
}

void BatchedDevice::noteNoModemLines() {
  if (!noModemLinesNoted_) paced_.note(noModemLinesText(name_));
  noModemLinesNoted_ = true;
}

bool BatchedDevice::dsr() {
  if (!usable()) return false;
  if (modemLines_) {
    bool dsr = false;
    switch (port_->readDsr(dsr)) {
      case SerialPort::Lines::Done:
        return dsr;
      case SerialPort::Lines::Missing:
        modemLines_ = false;
        break;
      case SerialPort::Lines::Failed:
        lost("reading DSR");
        return false;
    }
  }
  noteNoModemLines();
  return false;
}

bool BatchedDevice::rest(uint64_t /*untilNs*/, uint64_t ns) {
  const uint64_t slept = std::min(ns, kSliceNs);
  return port_->rest(slept) && slept == ns;
}

bool BatchedDevice::drainWait(uint64_t /*untilNs*/, uint64_t ns) {
  if (port_->awaitHangUp(std::min(ns, kSliceNs))) return true;
  lost("sending");
  return false;
}

bool BatchedDevice::held(uint32_t& bytes) {
  if (port_->queued(bytes)) return true;
  lost("sending");
  return false;
}

bool BatchedDevice::flushPending() {
  size_t done = 0;
  while (done < pending_.size() && sending() && !stopping()) {
    size_t n = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(pending_.data());
    if (!port_->write({data + done, pending_.size() - done}, n)) {
      lost("sending");
      break;
    }
    if (n > 0) {
      done += n;
      paced_.pacer().handed(static_cast<uint32_t>(n));
      paced_.taken();
    } else if (paced_.takesNothing()) {
      break;
    } else if (!port_->awaitRoom(kSliceNs)) {
      // It took nothing, and the line hung up while waiting for room.
      lost("sending");
      break;
    }
  }
  const bool all = done == pending_.size();
  pending_.clear();
  return all;
}

bool BatchedDevice::readyForByte() {
  if (!usable()) return true;  // nothing is sent, so a poll must not wait
  if (paced_.hasCredit()) return true;
  flushPending();
  return paced_.grant();
}

bool BatchedDevice::lineIdle() {
  if (!usable()) return true;
  if (!pending_.empty()) return false;
  // The line clock first: while it says the line is busy, the port need not
  // be asked.
  if (!paced_.lineClock().idle()) return false;
  uint32_t bytes = 0;
  if (!held(bytes)) return true;
  return bytes == 0;
}

void BatchedDevice::transmit(uint8_t byte) {
  if (!usable()) return;
  pending_.push_back(static_cast<char>(byte));
  const bool batchDone = paced_.took();
  // The first byte after idle line goes at once: there a pause on the wire
  // ends, and it must not wait for the rest of its batch.
  if (batchDone || (pending_.size() == 1 && paced_.lineClock().idle())) flushPending();
}

void BatchedDevice::drain() {
  // Not a use of the line: a port nothing was sent to stays unopened.
  if (!sending()) return;
  paced_.pacer().dropCredit();
  if (!flushPending()) return;
  if (!paced_.drain()) return;
  // The driver's own word on its transmitter: the last frames in the UART.
  if (!port_->flush()) lost("sending");
}

void BatchedDevice::finish(FinishMode mode) {
  if (sending()) {
    if (mode == FinishMode::Drain) {
      drain();
    } else {
      pending_.clear();
      port_->discard();
    }
  }
  closePort();
  paced_.setState(State::Closed);
}

void BatchedDevice::closePort() {
  if (paced_.state() != State::Open) return;
  // Nothing must be left for the close to wait on: a closing serial port
  // waits for output that cannot leave.
  if (paced_.status() != PortStatus::Ok || stopping()) port_->discard();
  port_->close();
}

}  // namespace tavo
