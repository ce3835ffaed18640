// A serial device that records what the UART asks of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "port/serial_device.h"

namespace tavo {

// Answers come from fields the test sets, and no call changes them: after a transmit, ready and
// idle still read as before. Actions go through record() into one ordered log, while polls and
// register writes are kept apart from it.
struct FakeDevice : SerialDevice {
  // --- set by the test
  bool ready = true;
  bool idle = true;
  bool dsrLine = false;
  PortStatus state = PortStatus::Ok;

  // --- seen by the test
  std::vector<std::string> calls;  // "configure 115200 8N1", "lines 1 0", "tx 41", ...
  std::vector<std::pair<uint8_t, uint8_t>> writes;
  int readyPolls = 0;
  std::vector<std::string>* alsoTo = nullptr;  // a log that outlives the device

  // Copies to the outer log first, because the move on the last line leaves the string
  // unspecified.
  void record(std::string call) {
    if (alsoTo) alsoTo->push_back(call);
    calls.push_back(std::move(call));
  }

  void configure(const LineFormat& f) override {
    record("configure " + std::to_string(f.baud) + " " + f.text());
  }
  void setModemLines(bool dtr, bool rts) override {
    record(std::string("lines ") + (dtr ? "1" : "0") + " " + (rts ? "1" : "0"));
  }
  bool dsr() override { return dsrLine; }
  // Counted even when the answer is no, and left out of calls so that polling loops don't flood
  // it.
  bool readyForByte() override {
    ++readyPolls;
    return ready;
  }
  bool lineIdle() override { return idle; }
  void transmit(uint8_t byte) override {
    static const char hex[] = "0123456789abcdef";
    // High nibble first, always two digits: 0x0a gives "tx 0a".
    record(std::string("tx ") + hex[byte >> 4] + hex[byte & 15]);
  }
  void handOver() override { record("hand over"); }
  void drain() override { record("drain"); }
  void finish(FinishMode mode) override {
    record(mode == FinishMode::Drain ? "finish drain" : "finish discard");
  }
  PortStatus status() const override { return state; }
  std::string name() const override { return "fake"; }
  void registerWritten(uint8_t offset, uint8_t value) override {
    writes.emplace_back(offset, value);
  }
};

}  // namespace tavo
