/*
 * Parses and prints the text form of a capture, and replays parsed chunks through a Wire and an
 * Emulator. readCapture lets a chunk in only if it has bytes and does not arrive before its
 * predecessor; captureReport needs that order, as it subtracts neighbouring arrival times
 * unsigned.
 */
#include "sim/capture.h"

#include <cctype>
#include <memory>
#include <sstream>
#include <utility>

#include "sim/emulator.h"
#include "sim/report.h"
#include "sim/wire.h"

namespace tavo {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseLine(const std::string& line, CaptureChunk& chunk, std::string& why) {
  size_t i = 0;
  if (i == line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) {
    why = "no arrival time";
    return false;
  }
  uint64_t us = 0;
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    const uint64_t digit = static_cast<uint64_t>(line[i] - '0');
    // Tested before multiplying, so us * 10 + digit cannot wrap: 18446744073709551615 passes, but
    // a last digit of 6 lowers the limit to 1844674407370955160, one below us.
    if (us > (UINT64_MAX - digit) / 10) {
      why = "arrival time out of range";
      return false;
    }
    us = us * 10 + digit;
  }
  if (i == line.size() || line[i] != ' ') {
    why = "no space after the arrival time";
    return false;
  }
  ++i;
  const size_t end = line.find_last_not_of(" \r") + 1;
  // With nothing after the space, end is i - 1; the unsigned difference wraps to an odd number, so
  // the line is refused.
  if ((end - i) % 2 != 0 || end == i) {
    why = "the bytes are not pairs of hex digits";
    return false;
  }
  chunk.arrivalUs = us;
  chunk.bytes.clear();
  for (; i < end; i += 2) {
    const int high = hexDigit(line[i]);
    const int low = hexDigit(line[i + 1]);
    if (high < 0 || low < 0) {
      why = "the bytes are not pairs of hex digits";
      return false;
    }
    chunk.bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

}  // namespace

bool readCapture(std::istream& in, std::vector<CaptureChunk>& chunks, std::string& error) {
  chunks.clear();
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line == "\r" || line[0] == '#') continue;
    CaptureChunk chunk;
    std::string why;
    if (!parseLine(line, chunk, why)) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    if (!chunks.empty() && chunk.arrivalUs < chunks.back().arrivalUs) {
      error = "line " + std::to_string(number) + ": arrives before the line above it";
      return false;
    }
    chunks.push_back(std::move(chunk));
  }
  if (in.bad()) {
    error = "cannot be read";
    return false;
  }
  return true;
}

// Bytes 02 FD at 1500 become "1500 02fd". The chunk needs at least one byte, as readCapture
// refuses a line without hex.
void writeCaptureLine(std::ostream& out, const CaptureChunk& chunk) {
  static const char kHex[] = "0123456789abcdef";
  std::string line = std::to_string(chunk.arrivalUs);
  line += ' ';
  for (uint8_t b : chunk.bytes) {
    line += kHex[b >> 4];
    line += kHex[b & 0x0F];
  }
  line += '\n';
  out << line;
}

std::string captureReport(const std::vector<CaptureChunk>& chunks) {
  constexpr uint64_t kPsPerNs = 1'000;
  // The wire of an unprogrammed line: 115,200 baud 8N1, 20 half bits a frame.
  Wire wire;
  wire.setFramePs(Wire::framePs(115'200, 20));
  Emulator emulator;
  std::vector<uint8_t> bytes;
  uint64_t nowNs = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The wire has just gone idle after the chunk before, on the clock's
    // nanoseconds, so the interval between the arrivals is idle line.
    if (i > 0) {
      // Rounded up, so the chunk never starts before the wire is free: an end at 1,001 ps gives 2
      // ns.
      nowNs = (wire.endPs() + kPsPerNs - 1) / kPsPerNs +
              (chunks[i].arrivalUs - chunks[i - 1].arrivalUs) * 1'000;
    }
    // Placed before the insert, while bytes.size() is still the index of the chunk's first byte.
    wire.place(bytes.size(), chunks[i].bytes.size(), nowNs * kPsPerNs);
    bytes.insert(bytes.end(), chunks[i].bytes.begin(), chunks[i].bytes.end());
    emulator.receive(chunks[i].bytes);
  }
  emulator.endOfStream();
  ReportContent report;
  // Taken after the loop, since growing bytes could move its storage and leave the span dangling.
  report.bytes = bytes;
  report.wire = &wire;
  report.emulator = &emulator;
  return reportText(report);
}

}  // namespace tavo
