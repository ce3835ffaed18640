#include "sim/report.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tavo {

namespace {

using Json = nlohmann::ordered_json;

// The two lowercase hex digits of every byte value, so that the report's
// quarter of a megabyte of hex costs a table look-up per byte, and goes out
// as it is made instead of as one more string of that size.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair{} {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      pair[b][0] = kDigits[b >> 4];
      pair[b][1] = kDigits[b & 0x0F];
    }
  }
};
constexpr HexPairs kHexPairs;

void putHex(ReportSink& out, std::span<const uint8_t> bytes) {
  constexpr size_t kChunkBytes = 8192;  // hex of this many bytes per put
  char chunk[2 * kChunkBytes];
  out.put("\"");
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kChunkBytes);
    for (size_t i = 0; i < n; ++i) std::memcpy(chunk + 2 * i, kHexPairs.pair[bytes[i]], 2);
    out.put(std::string_view(chunk, 2 * n));
    bytes = bytes.subspan(n);
  }
  out.put("\"");
}

// One field a line, each value in its compact form.
class Fields {
 public:
  explicit Fields(ReportSink& out) : out_(out) { out_.put("{\n"); }
  void value(std::string_view key, const Json& value) {
    name(key);
    // Texts that are not UTF-8 are shown with replacement characters
    // rather than ending the report.
    out_.put(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  void hex(std::string_view key, std::span<const uint8_t> bytes) {
    name(key);
    putHex(out_, bytes);
  }
  void end() { out_.put("\n}\n"); }

 private:
  void name(std::string_view key) {
    std::string text = first_ ? "  \"" : ",\n  \"";
    first_ = false;
    text += key;
    text += "\": ";
    out_.put(text);
  }
  ReportSink& out_;
  bool first_ = true;
};

Json eventJson(const Emulator::Event& e) {
  Json event;
  event["index"] = e.index;
  if (e.kind == Emulator::Event::Kind::Pair) {
    event["kind"] = "pair";
    event["code"] = e.code;
  } else {
    event["kind"] = "block";
    event["address"] = e.address ? Json(*e.address) : Json(nullptr);
    event["written"] = e.written;
  }
  return event;
}

class StringSink : public ReportSink {
 public:
  void put(std::string_view text) override { text_ += text; }
  std::string text_;
};

}  // namespace

void writeReport(ReportSink& out, const ReportContent& r) {
  Fields fields(out);
  fields.value("baud", r.baud);
  fields.value("format", r.format);
  fields.value("fifo", r.fifo);
  Json writes = Json::array();
  for (const auto& [offset, value] : r.writes) writes.push_back({offset, value});
  fields.value("writes", writes);
  Json samples = Json::array();
  if (r.dsrSamples) {
    for (bool sample : *r.dsrSamples) samples.push_back(sample);
  }
  fields.value("dsr_samples", samples);
  fields.hex("bytes", r.bytes);
  Json gaps = Json::array();
  for (const auto& [index, ps] : r.wire->gaps()) gaps.push_back({index, roundedUs(ps)});
  fields.value("gaps", gaps);
  fields.value("line_us", r.bytes.empty() ? 0 : roundedUs(r.wire->linePs(r.framesBehind)));
  fields.value("idle_us", roundedUs(r.wire->idlePs()));
  Json events = Json::array();
  for (const Emulator::Event& e : r.emulator->events()) events.push_back(eventJson(e));
  fields.value("events", events);
  Json errors = Json::array();
  for (const Emulator::Error& e : r.emulator->errors()) {
    Json error;
    error["index"] = e.index;
    error["text"] = e.text;
    errors.push_back(error);
  }
  fields.value("errors", errors);
  fields.value("target", r.emulator->target() == Emulator::Target::Reset ? "reset" : "running");
  fields.hex("memory", r.emulator->memory());
  fields.end();
}

std::string reportText(const ReportContent& report) {
  StringSink sink;
  writeReport(sink, report);
  return sink.text_;
}

}  // namespace tavo
