#include "port/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/replace_file.h"

namespace tavo {

namespace {

constexpr uint64_t kPsPerNs = 1'000;
// A drain with at least this much line time left writes the report early.
constexpr uint64_t kEarlyReportPs = 2'000 * kPsPerUs;
// The wire before the UART is programmed: 115,200 baud 8N1, the line's usual rate.
constexpr LineFormat kUnprogrammed{115'200, 8, Parity::None, StopBits::One};

// The clock's nanosecond at or after a time on the wire.
uint64_t nsAtOrAfter(uint64_t ps) {
  return (ps + kPsPerNs - 1) / kPsPerNs;
}

// The report goes to its file as it is made: the hex of memory and of the
// line is the bulk of it, and need not be held twice.
class FileSink : public ReportSink {
 public:
  FileSink(int fd, const std::function<bool()>& stopped) : fd_(fd), stopped_(stopped) {}
  void put(std::string_view text) override {
    buffer_ += text;
    if (buffer_.size() >= kBufferBytes) flush();
  }
  bool flush() {
    if (ok && !buffer_.empty() && !writeUnlessStopped(fd_, buffer_, stopped_)) {
      ok = false;
      error = errno;
    }
    buffer_.clear();
    return ok;
  }
  bool ok = true;
  int error = 0;

 private:
  static constexpr size_t kBufferBytes = 1 << 16;
  int fd_;
  const std::function<bool()>& stopped_;
  std::string buffer_;
};

SimDevice::Options withClock(SimDevice::Options options) {
  if (!options.clock) options.clock = std::make_shared<ManualClock>();
  return options;
}

}  // namespace

SimDevice::SimDevice(Options options)
    : options_(withClock(std::move(options))), pacer_(*options_.clock) {
  emulator_.keepHistory(options_.keepHistory);
  wire_.keepGaps(options_.keepHistory);
  program(kUnprogrammed);
  programmed_ = false;
}

std::unique_ptr<SimDevice> SimDevice::unpaced(std::string reportPath) {
  Options options;
  options.reportPath = std::move(reportPath);
  return std::make_unique<SimDevice>(std::move(options));
}

void SimDevice::configure(const LineFormat& format) {
  open();
  program(format);
}

void SimDevice::program(const LineFormat& format) {
  ++generation_;
  // Bytes taken at the old rate go on the wire at the old rate.
  if (pending_ > 0) look();
  format_ = format;
  programmed_ = true;
  const uint64_t baud = format.baud == 0 ? kUnprogrammed.baud : format.baud;
  wire_.setFramePs(Wire::framePs(static_cast<uint32_t>(baud), format.halfBitsPerFrame()));
  LineFormat wire = format;
  wire.baud = static_cast<uint32_t>(baud);
  pacer_.setFormat(wire);
}

void SimDevice::setModemLines(bool dtr, bool rts) {
  open();
  dtr_ = dtr;
  rts_ = rts;
}

bool SimDevice::dsr() {
  open();
  ++generation_;
  const bool value = emulator_.dsr(dtr_, rts_);
  if (options_.keepHistory) dsrSamples_.push_back(value);
  return value;
}

bool SimDevice::present() {
  open();
  return true;
}

uint64_t SimDevice::look() {
  lastLookPs_ = options_.clock->nowNs() * kPsPerNs;
  placePending(lastLookPs_);
  return lastLookPs_;
}

void SimDevice::placePending(uint64_t now) {
  if (pending_ == 0) return;
  wire_.place(sent_ - pending_, pending_, now);
  pacer_.handed(pending_, now / kPsPerNs);
  pending_ = 0;
}

bool SimDevice::readyForByte() {
  open();
  ++polls_;
  if (finished_ || pacer_.credit() > 0) return true;
  // The look that the byte just sent took is the time of this poll.
  const uint64_t now = fresh_ && polls_ == 1 ? lastLookPs_ : look();
  fresh_ = true;
  return pacer_.grant(*this, now / kPsPerNs);
}

bool SimDevice::rest(uint64_t untilNs, uint64_t /*ns*/) {
  // The bytes still queued keep the wire busy while the sender wakes up.
  options_.clock->sleepUntilNs(untilNs);
  // The sleep returns at that time or later: the room counted from it is
  // there at least.
  lastLookPs_ = std::max(lastLookPs_, untilNs * kPsPerNs);
  return true;
}

bool SimDevice::lineIdle() {
  open();
  if (pending_ == 0 && wire_.endPs() <= lastLookPs_) return true;  // nothing sent since
  // Right after a byte was handed over, or a look in this poll saw bytes
  // queued, the line is busy; a sender that keeps polling gets a new look.
  if (polls_ <= 1 && (pending_ > 0 || fresh_)) return false;
  look();
  return wire_.endPs() <= lastLookPs_;
}

void SimDevice::transmit(uint8_t byte) {
  open();
  if (finished_) return;
  ++generation_;
  polls_ = 0;
  fresh_ = false;
  const bool granted = pacer_.credit() > 0;
  pacer_.took();
  ++sent_;
  if (options_.keepHistory) bytes_.push_back(byte);
  ++pending_;
  emulator_.receive(byte);
  // The byte after idle line starts when it is handed over: there a pause on
  // the wire ends. The last byte of a credit puts the batch on the wire and
  // gives the next poll its time. So does a byte the sender did not wait for.
  if (!granted || pacer_.credit() == 0 || (pending_ == 1 && wire_.endPs() <= lastLookPs_)) {
    look();
    fresh_ = true;
  }
}

void SimDevice::handOver() {
  if (finished_ || pending_ == 0) return;
  look();
}

void SimDevice::drain() {
  if (finished_) return;
  fresh_ = false;
  look();
  // A drain with the end of a job's bytes still on the wire, the last one
  // of a run as like as not: the report as it stands is written while they
  // leave, so that the run's end need not wait for it unless more happens.
  if (opened_ && !options_.reportPath.empty() && reportedGeneration_ != generation_ &&
      wire_.endPs() >= lastLookPs_ + kEarlyReportPs) {
    auto ended = std::make_unique<Emulator>(emulator_);
    ended->endOfStream();
    if (writeReportFile(*ended, false)) reportedGeneration_ = generation_;
  }
  pacer_.drain(*this, lastLookPs_ / kPsPerNs);
  // The wire's own end, in picoseconds, a few nanoseconds at most after
  // the line clock's.
  waitForWireEnd();
}

void SimDevice::waitForWireEnd() {
  if (lastLookPs_ >= wire_.endPs()) return;
  const uint64_t endNs = nsAtOrAfter(wire_.endPs());
  options_.clock->sleepPreciselyUntilNs(endNs);
  lastLookPs_ = endNs * kPsPerNs;
}

void SimDevice::finish(FinishMode mode) {
  if (finished_) return;
  // Every byte handed over is on the wire now, so the report is complete
  // before the last of them has left: it is written while they drain.
  look();
  finished_ = true;
  emulator_.endOfStream();
  if (opened_ && !options_.reportPath.empty() && reportedGeneration_ != generation_) {
    writeReportFile(emulator_, true);
  }
  if (mode == FinishMode::Drain) waitForWireEnd();
}

bool SimDevice::writeReportFile(const Emulator& emulator, bool sayWhy) {
  std::string why;
  const int fd = openForReplacing(options_.reportPath, options_.interrupted, why);
  bool ok = fd >= 0;
  if (ok) {
    FileSink sink(fd, options_.interrupted);
    writeReport(sink, report(emulator));
    ok = sink.flush();
    if (!ok) why = std::strerror(sink.error);
    closeDescriptor(fd);
  }
  if (!ok && sayWhy && options_.diagnostics) {
    options_.diagnostics(options_.reportPath + ": cannot write the simulator's report: " + why);
  }
  return ok;
}

void SimDevice::registerWritten(uint8_t offset, uint8_t value) {
  open();
  ++generation_;
  if (options_.keepHistory) writes_.emplace_back(offset, value);
  if (offset == 2) fifo_ = (value & 0x01) != 0;  // FCR (+2) bit 0, FIFO enable
}

size_t SimDevice::historyBytes() const {
  return bytes_.capacity() + writes_.capacity() * sizeof(writes_[0]) + dsrSamples_.capacity() / 8 +
         wire_.historyBytes() + emulator_.historyBytes();
}

std::string SimDevice::reportJson() const {
  return reportText(report(emulator_));
}

ReportContent SimDevice::report(const Emulator& emulator) const {
  ReportContent r;
  r.baud = programmed_ ? format_.baud : 0;
  r.format = programmed_ ? format_.text() : "";
  r.fifo = fifo_;
  r.writes = writes_;
  r.dsrSamples = &dsrSamples_;
  r.bytes = bytes_;
  r.wire = &wire_;
  // Bytes taken on credit follow the wire back to back: the first byte after
  // idle line is always placed when it is handed over.
  r.framesBehind = pending_;
  r.emulator = &emulator;
  return r;
}

}  // namespace tavo
