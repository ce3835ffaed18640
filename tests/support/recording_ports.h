// A byte-level fake of the PC's UARTs for the system's tests. It records every
// register access, answers LSR and MSR from a script, and fails the test at
// once on what the hardware would not forgive: a THR write before THRE was
// seen set, or an access outside the UART in use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/port_io.h"

namespace tavo::testing {

struct PortAccess {
  bool write;
  uint16_t address;
  uint8_t value;
  friend bool operator==(const PortAccess&, const PortAccess&) = default;
};

class RecordingPorts : public PortIo {
 public:
  // base: the UART that the test expects the system to use (0 for none).
  explicit RecordingPorts(uint16_t base = 0x3F8) : base_(base) {}

  // --- script
  bool dsr = true;                 // answer of MSR bit 5
  std::vector<uint8_t> msrScript;  // MSR values for the first reads, then `dsr`
  unsigned lsrBusyPolls = 0;       // LSR reads that show THRE clear before each byte
  PortStatus statusToReport = PortStatus::Ok;
  std::optional<PortStatus> statusAfterDrain;  // when set, what status() says from a drain on,
  size_t statusAfterBytes = 0;                 // once at least this many bytes were sent
  // Called at every THR write with the number of bytes sent so far.
  std::function<void(size_t)> onByte;
  // Called at every drain and hand-over: "drain", "hand over".
  std::function<void(std::string_view)> onStep;

  // --- record
  std::vector<PortAccess> accesses;
  std::vector<uint8_t> sent;               // THR writes: the bytes on the line
  std::vector<PortAccess> registerWrites;  // every other write
  std::vector<size_t> drainedAt;           // bytes sent at each drain

  uint8_t in(uint16_t address) override {
    expectOwnUart(address);
    uint8_t value = 0xFF;
    if (address == base_ + 5) {  // LSR
      if (busyLeft_ > 0) {
        --busyLeft_;
        value = 0x00;
      } else {
        value = 0x60;  // THRE and TEMT
        threSeen_ = true;
      }
    } else if (address == base_ + 6) {  // MSR
      if (msrRead_ < msrScript.size()) {
        value = msrScript[msrRead_++];
      } else {
        value = dsr ? 0x20 : 0x00;
      }
    }
    accesses.push_back({false, address, value});
    return value;
  }

  void out(uint16_t address, uint8_t value) override {
    expectOwnUart(address);
    accesses.push_back({true, address, value});
    if (address == base_ && !dlab_) {
      if (!threSeen_) ADD_FAILURE() << "THR written without THRE seen set";
      threSeen_ = false;
      busyLeft_ = lsrBusyPolls;
      sent.push_back(value);
      if (onByte) onByte(sent.size());
    } else {
      registerWrites.push_back({true, address, value});
    }
    if (address == base_ + 3) dlab_ = (value & 0x80) != 0;
  }

  PortStatus status() const override { return statusToReport; }

  void handOver() override {
    if (onStep) onStep("hand over");
  }

  void drain() override {
    if (onStep) onStep("drain");
    drainedAt.push_back(sent.size());
    if (statusAfterDrain && sent.size() >= statusAfterBytes) statusToReport = *statusAfterDrain;
  }

 private:
  void expectOwnUart(uint16_t address) {
    if (base_ == 0 || address < base_ || address > base_ + 7) {
      ADD_FAILURE() << "access to I/O address 0x" << std::hex << address;
    }
  }

  uint16_t base_;
  bool threSeen_ = false;
  bool dlab_ = false;
  unsigned busyLeft_ = 0;
  size_t msrRead_ = 0;
};

}  // namespace tavo::testing
