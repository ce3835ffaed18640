// A captured line judged by the emulator simulator: the bytes that came out
// of a real serial line, with the times at which they arrived at the far
// end, decoded into the same report as a line wired to sim:.
//
// Principles of operation. A capture is a run of chunks, each a burst of
// bytes that arrived together (one read at the far end) and its arrival
// time. The chunks are fed to a simulator device on virtual time: a chunk's
// bytes go onto the wire back to back, and the time between two arrivals is
// idle line between them. So each gap of the report is the arrival interval
// before the chunk it names, whatever pace the sending end kept within a
// burst: a real UART that paces its bytes and an emulated one that hands a
// whole queue over at once are judged alike. The line's register writes,
// modem lines and rate cannot be seen from the far end: "baud" is 0,
// "format" empty, "writes" and "dsr_samples" are empty.
//
// The capture file is text, one chunk a line:
//   MICROSECONDS HEX
// the arrival time in microseconds from any origin, never decreasing, and
// the bytes as pairs of hex digits. Empty lines and lines starting with '#'
// are skipped.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tavo {

struct CaptureChunk {
  uint64_t arrivalUs = 0;
  std::vector<uint8_t> bytes;
};

// Reads a capture file. On a fault, `error` says which line and why.
bool readCapture(std::istream& in, std::vector<CaptureChunk>& chunks, std::string& error);
// Writes one chunk as a line of a capture file.
void writeCaptureLine(std::ostream& out, const CaptureChunk& chunk);

// The simulator's report of the captured line, as sim:REPORT writes it.
std::string captureReport(const std::vector<CaptureChunk>& chunks);

}  // namespace tavo
