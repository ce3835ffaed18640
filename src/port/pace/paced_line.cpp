/*
 * Sets a time limit on a line that takes nothing. The pacer asks held() for the device's count,
 * and that count starts, continues or ends a stretch of waiting. A stretch that reaches the limit
 * ends in lose(), after which sending() is false, waits end and grant() returns true so that the
 * poll can finish.
 */
#include "port/pace/paced_line.h"

#include <utility>

namespace tavo {

namespace {

// Milliseconds as the option is written: "30", "0.5", "1.25".
std::string secondsAsWritten(uint32_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (const uint32_t part = ms % 1000; part != 0) {
    // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", trimmed to "05", so the
    // text is "0.05". A part that is not zero always leaves a digit to stop the trimming.
    std::string digits = std::to_string(1000 + part).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

}  // namespace

PacedLine::PacedLine(Line& line, Clock& clock, Options options)
    : line_(line), clock_(clock), options_(std::move(options)), pacer_(clock) {
  if (options_.timeoutMs) {
    const std::string seconds = secondsAsWritten(*options_.timeoutMs);
    limitNs_ = uint64_t{*options_.timeoutMs} * 1'000'000;
    limitText_ = "no byte taken for " + seconds + " s (--timeout " + seconds +
                 "): the line is taken as lost";
  } else {
    limitNs_ = options_.ownLimitNs;
    limitText_ = options_.ownLimitText;
  }
}

bool PacedLine::usable() {
  if (state_ == State::NotOpened) state_ = line_.open() ? State::Open : State::Unusable;
  return sending();
}

void PacedLine::note(const std::string& line) const {
  if (options_.diagnostics) options_.diagnostics(line);
}

void PacedLine::lose(const std::string& text) {
  status_ = PortStatus::LineLost;
  noteOnLine(text);
}

bool PacedLine::grant() {
  if (!sending()) return true;
  const bool granted = pacer_.grant(*this);
  return granted || !sending();
}

bool PacedLine::takesNothing() {
  if (limitNs_ == 0) return false;
  return takesNothing(clock_.nowNs());
}

bool PacedLine::takesNothing(uint64_t nowNs) {
  if (limitNs_ == 0 || !sending()) return false;
  if (!waitingSinceNs_) waitingSinceNs_ = nowNs;
  if (nowNs - *waitingSinceNs_ < limitNs_) return false;
  lose(limitText_);
  return true;
}

bool PacedLine::held(uint32_t& bytes) {
  if (!line_.held(bytes)) return false;
  if (bytes == 0 || bytes < heldSeen_) {
    // taken() resets heldSeen_ to its maximum, so the new mark must be stored after it.
    taken();
    heldSeen_ = bytes;
    return true;
  }
  heldSeen_ = bytes;
  return !takesNothing();
}

}  // namespace tavo
