// The simulator's report: JSON, written out piece by piece.
// The fields, always all of them and always in this order, one per line:
//   "baud"         the programmed rate, 0 if never programmed        115200
//   "format"       the programmed format, "" if never programmed    "8N1"
//   "fifo"         FCR bit 0 of the last FCR write                   true
//   "writes"       every register write other than THR, in order, as
//                  [offset, value]                          [[3,131],[0,1]]
//   "dsr_samples"  the DSR value of each MSR read, in order   [false,true]
//   "bytes"        every byte written to THR, in order, two lowercase hex
//                  digits each                                   "02fd03fc"
//   "gaps"         each idle stretch of the line longer than 1,000 us, as
//                  [index of the byte after it, microseconds] [[2,196608]]
//   "line_us"      microseconds from the start of the first byte to the
//                  end of the last, 0 when nothing was sent
//   "idle_us"      microseconds of idle line between those two, short
//                  stretches included
//   "events"       the decoded frames in order, each
//                  {"index":I,"kind":"pair","code":C} or
//                  {"index":I,"kind":"block","address":A,"written":W}
//                  with I the stream index of its first byte and A null for
//                  a block outside a load
//   "errors"       the protocol violations in order, {"index":I,"text":T}
//   "target"       "reset" or "running"
//   "memory"       the emulator's 131,072 bytes, lowercase hex
// Times are the wire's, rounded to the nearest microsecond; numbers are
// decimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/emulator.h"
#include "sim/wire.h"

namespace tavo {

// Where the report goes as it is written out.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void put(std::string_view text) = 0;
};

// What the report shows, as the line and the emulator hold it.
struct ReportContent {
  uint32_t baud = 0;   // 0: never programmed
  std::string format;  // "": never programmed
  bool fifo = false;
  std::span<const std::pair<uint8_t, uint8_t>> writes;
  const std::vector<bool>* dsrSamples = nullptr;
  std::span<const uint8_t> bytes;
  const Wire* wire = nullptr;
  uint64_t framesBehind = 0;  // bytes taken but not yet on the wire: they follow it
  const Emulator* emulator = nullptr;
};

void writeReport(ReportSink& out, const ReportContent& report);
// The report as one string.
std::string reportText(const ReportContent& report);

}  // namespace tavo
