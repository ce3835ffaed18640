#include "port/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavo {

namespace {

constexpr uint64_t kPsPerNs = 1'000;
constexpr uint64_t kPsPerUs = 1'000'000;
constexpr uint64_t kQueuePs = 6'000 * kPsPerUs;  // about 6 ms of line time ahead of the wire
constexpr uint32_t kMinQueueBytes = 4;
constexpr uint64_t kGapUs = 1'000;  // idle stretches longer than this are gaps
// The wire before the UART is programmed: 115,200 baud 8N1, the line's usual rate.
constexpr LineFormat kUnprogrammed{115'200, 8, Parity::None, StopBits::One};

uint64_t roundedUs(uint64_t ps) {
  return (ps + kPsPerUs / 2) / kPsPerUs;
}

const char kHex[] = "0123456789abcdef";

void appendHex(ReportSink& out, std::span<const uint8_t> bytes) {
  char chunk[4096];
  size_t used = 0;
  for (uint8_t b : bytes) {
    chunk[used++] = kHex[b >> 4];
    chunk[used++] = kHex[b & 0x0F];
    if (used == sizeof chunk) {
      out.put(std::string_view(chunk, used));
      used = 0;
    }
  }
  out.put(std::string_view(chunk, used));
}

void appendJsonString(ReportSink& sink, const std::string& text) {
  std::string out;
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  sink.put(out);
}

class StringSink : public ReportSink {
 public:
  void put(std::string_view text) override { text_ += text; }
  std::string text_;
};

// The report goes to its file as it is made: the hex of memory and of the
// line is the bulk of it, and need not be held twice.
class FileSink : public ReportSink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  void put(std::string_view text) override {
    if (ok && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      ok = false;
      error = errno;
    }
  }
  bool ok = true;
  int error = 0;

 private:
  std::FILE* file_;
};

}  // namespace

SimDevice::SimDevice(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<ManualClock>();
  configure(kUnprogrammed);
  programmed_ = false;
}

std::unique_ptr<SimDevice> SimDevice::realTime(std::string reportPath) {
  Options options;
  options.reportPath = std::move(reportPath);
  options.clock = std::make_shared<MonotonicClock>();
  return std::make_unique<SimDevice>(std::move(options));
}

std::unique_ptr<SimDevice> SimDevice::unpaced(std::string reportPath) {
  Options options;
  options.reportPath = std::move(reportPath);
  return std::make_unique<SimDevice>(std::move(options));
}

void SimDevice::configure(const LineFormat& format) {
  format_ = format;
  programmed_ = true;
  const uint64_t baud = format.baud == 0 ? kUnprogrammed.baud : format.baud;
  // Frame time in picoseconds: half bits x 10^12 / (2 x baud), rounded.
  framePs_ = (format.halfBitsPerFrame() * 500'000'000'000ull + baud / 2) / baud;
  if (framePs_ == 0) framePs_ = 1;
  capacity_ = static_cast<uint32_t>(std::max<uint64_t>(kMinQueueBytes, kQueuePs / framePs_));
}

void SimDevice::setModemLines(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
}

bool SimDevice::dsr() {
  const bool value = emulator_.dsr(dtr_, rts_);
  dsrSamples_.push_back(value);
  return value;
}

uint64_t SimDevice::nowPs() {
  return options_.clock->nowNs() * kPsPerNs;
}

void SimDevice::sleepUntilPs(uint64_t ps) {
  options_.clock->sleepUntilNs((ps + kPsPerNs - 1) / kPsPerNs);
}

uint64_t SimDevice::waitingBytes(uint64_t now) const {
  if (wireEndPs_ <= now) return 0;
  return (wireEndPs_ - now + framePs_ - 1) / framePs_;
}

bool SimDevice::readyForByte() {
  if (finished_) return true;
  if (waitingBytes(nowPs()) < capacity_) return true;
  // Full: sleep until a third of the queue has left. The other two thirds,
  // 4 ms of line, stay on the wire while the sender wakes up, which covers
  // the scheduling delays of a busy machine.
  sleepUntilPs(wireEndPs_ - (capacity_ * 2 / 3) * framePs_);
  return waitingBytes(nowPs()) < capacity_;
}

bool SimDevice::lineIdle() {
  return wireEndPs_ <= nowPs();
}

void SimDevice::transmit(uint8_t byte) {
  if (finished_) return;
  const uint64_t now = nowPs();
  uint64_t start = now;
  if (bytes_.empty()) {
    firstStartPs_ = start;
  } else if (start <= wireEndPs_) {
    start = wireEndPs_;
  } else {
    const uint64_t idle = start - wireEndPs_;
    idlePs_ += idle;
    // Compared as reported: the clock's nanoseconds against the wire's
    // picoseconds must not make a pause of exactly 1 ms a gap.
    if (roundedUs(idle) > kGapUs) gaps_.emplace_back(bytes_.size(), idle);
  }
  wireEndPs_ = start + framePs_;
  bytes_.push_back(byte);
  emulator_.receive(byte);
}

void SimDevice::drain() {
  // A signal can end a sleep early; what is left is at most the short queue.
  while (!finished_ && nowPs() < wireEndPs_) sleepUntilPs(wireEndPs_);
}

void SimDevice::finish(FinishMode mode) {
  if (finished_) return;
  if (mode == FinishMode::Drain) drain();
  finished_ = true;
  emulator_.endOfStream();
  if (options_.reportPath.empty()) return;
  std::FILE* file = std::fopen(options_.reportPath.c_str(), "w");
  int error = errno;
  bool ok = file != nullptr;
  if (ok) {
    FileSink sink(file);
    writeReport(sink);
    ok = sink.ok;
    error = sink.error;
    if (std::fclose(file) != 0 && ok) {
      ok = false;
      error = errno;
    }
  }
  if (!ok && options_.diagnostics) {
    options_.diagnostics(options_.reportPath +
                         ": cannot write the simulator's report: " + std::strerror(error));
  }
}

void SimDevice::registerWritten(uint8_t offset, uint8_t value) {
  writes_.emplace_back(offset, value);
  if (offset == 2) fifo_ = (value & 0x01) != 0;  // FCR (+2) bit 0, FIFO enable
}

std::string SimDevice::reportJson() const {
  StringSink sink;
  writeReport(sink);
  return sink.text_;
}

void SimDevice::writeReport(ReportSink& out) const {
  out += "{\n";
  out += "  \"baud\": " + std::to_string(programmed_ ? format_.baud : 0) + ",\n";
  out += "  \"format\": ";
  appendJsonString(out, programmed_ ? format_.text() : "");
  out += ",\n";
  out += std::string("  \"fifo\": ") + (fifo_ ? "true" : "false") + ",\n";

  out += "  \"writes\": [";
  for (size_t i = 0; i < writes_.size(); ++i) {
    if (i) out += ',';
    out += '[' + std::to_string(writes_[i].first) + ',' + std::to_string(writes_[i].second) + ']';
  }
  out += "],\n";

  out += "  \"dsr_samples\": [";
  for (size_t i = 0; i < dsrSamples_.size(); ++i) {
    if (i) out += ',';
    out += dsrSamples_[i] ? "true" : "false";
  }
  out += "],\n";

  out += "  \"bytes\": \"";
  appendHex(out, bytes_);
  out += "\",\n";

  out += "  \"gaps\": [";
  for (size_t i = 0; i < gaps_.size(); ++i) {
    if (i) out += ',';
    out += '[' + std::to_string(gaps_[i].first) + ',' + std::to_string(roundedUs(gaps_[i].second)) +
           ']';
  }
  out += "],\n";

  const uint64_t linePs = bytes_.empty() ? 0 : wireEndPs_ - firstStartPs_;
  out += "  \"line_us\": " + std::to_string(roundedUs(linePs)) + ",\n";
  out += "  \"idle_us\": " + std::to_string(roundedUs(idlePs_)) + ",\n";

  out += "  \"events\": [";
  const auto& events = emulator_.events();
  for (size_t i = 0; i < events.size(); ++i) {
    const Emulator::Event& e = events[i];
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(e.index);
    if (e.kind == Emulator::Event::Kind::Pair) {
      out += ",\"kind\":\"pair\",\"code\":" + std::to_string(e.code) + '}';
    } else {
      out += ",\"kind\":\"block\",\"address\":";
      out += e.address ? std::to_string(*e.address) : "null";
      out += std::string(",\"written\":") + (e.written ? "true" : "false") + '}';
    }
  }
  out += "],\n";

  out += "  \"errors\": [";
  const auto& errors = emulator_.errors();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(errors[i].index) + ",\"text\":";
    appendJsonString(out, errors[i].text);
    out += '}';
  }
  out += "],\n";

  out += std::string("  \"target\": \"") +
         (emulator_.target() == Emulator::Target::Reset ? "reset" : "running") + "\",\n";
  out += "  \"memory\": \"";
  appendHex(out, emulator_.memory());
  out += "\"\n}\n";
}

}  // namespace tavo
