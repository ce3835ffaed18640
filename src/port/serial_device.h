// What stands behind a software UART: a serial device of the host (a POSIX
// device or a Windows COM port), a network line (RFC 2217 or raw TCP) or the
// emulator simulator. The UART turns register writes into these calls; the
// device sends the bytes and reports the modem lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "port/port_io.h"

namespace tavo {

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };
enum class StopBits : uint8_t { One, OneAndHalf, Two };

// The character format and rate of the line, as the UART's registers give them.
struct LineFormat {
  uint32_t baud = 0;
  uint8_t dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;

  // The usual short form: "8N1", "7E2", "5N1.5".
  std::string text() const;
  // Start bit, data bits, parity bit and stop bits, counted in half bits so
  // that 1.5 stop bits count right: 20 for 8N1.
  uint32_t halfBitsPerFrame() const;

  friend bool operator==(const LineFormat&, const LineFormat&) = default;
};

// How a line ends at the end of the run.
enum class FinishMode : uint8_t {
  Drain,    // the bytes handed over leave the line first
  Discard,  // the run was interrupted: stop at once
};

// Where a device reports what went wrong, one line each, without the
// program's prefix or the newline.
using Diagnostics = std::function<void(const std::string& line)>;
// Writes "tavo: LINE" and a newline to standard error (posix_diagnostic.cpp,
// win32_diagnostic.cpp).
void printDiagnostic(const std::string& line);
// The line for a device without modem control lines, naming the remedy.
std::string noModemLinesText(std::string_view path);

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  // The line format took effect (the UART left its divisor latch).
  virtual void configure(const LineFormat& format) = 0;
  virtual void setModemLines(bool dtr, bool rts) = 0;
  // DSR now. Called once for every read of the modem status register.
  virtual bool dsr() = 0;
  // True while the line can take another byte without a long wait. May sleep
  // briefly when it cannot, so that a poll of the UART does not spin.
  virtual bool readyForByte() = 0;
  // True when every byte handed over has left the line.
  virtual bool lineIdle() = 0;
  virtual void transmit(uint8_t byte) = 0;
  // Passes the bytes held in the program (a batch not yet written) on to the
  // driver or the wire at once, without waiting for them to leave, so that
  // they leave while the run writes to the disk before it drains.
  virtual void handOver() = 0;
  // Returns when every byte handed over has left the line.
  virtual void drain() = 0;
  // Ends the line for the run: after it the device sends nothing.
  virtual void finish(FinishMode mode) = 0;
  virtual PortStatus status() const = 0;
  // True while the device is there to send on: opened (or openable) and in
  // working order. A device that could not be opened is not, though its
  // status stays Ok: the probe reports it, not the sending.
  virtual bool present() { return status() == PortStatus::Ok; }
  // What the user named: the device path, or "sim:REPORT".
  virtual std::string name() const = 0;
  // Every register write other than THR, as the UART saw it.
  virtual void registerWritten(uint8_t /*offset*/, uint8_t /*value*/) {}

  // What a watch asks between its loads.
  // True when the line holds what later loads build on (the simulator's
  // memory and report), so that it is kept after a load that failed; a
  // line without it is set up afresh then, since it can come back.
  virtual bool keepsStateAcrossLoads() const { return false; }
  // The device's path in the file system, watched for an adapter plugged in
  // again; empty when the line has none.
  virtual std::string localPath() const { return {}; }
  // True when the line ended while it was left alone (a network server
  // closed it), so that it is set up afresh for the next load.
  virtual bool endedMeanwhile() { return false; }
};

// A line without a DSR wire (a three-wire cable, a pseudo-terminal, a relay):
// DSR follows DTR, as a DTR-DSR jumper at the far end makes it. Everything
// else is the device's own.
class DsrFromDtr : public SerialDevice {
 public:
  explicit DsrFromDtr(std::unique_ptr<SerialDevice> device) : device_(std::move(device)) {}

  void configure(const LineFormat& format) override { device_->configure(format); }
  void setModemLines(bool dtr, bool rts) override {
    dtr_ = dtr;
    device_->setModemLines(dtr, rts);
  }
  bool dsr() override { return dtr_ && device_->present(); }
  bool readyForByte() override { return device_->readyForByte(); }
  bool lineIdle() override { return device_->lineIdle(); }
  void transmit(uint8_t byte) override { device_->transmit(byte); }
  void handOver() override { device_->handOver(); }
  void drain() override { device_->drain(); }
  void finish(FinishMode mode) override { device_->finish(mode); }
  PortStatus status() const override { return device_->status(); }
  bool present() override { return device_->present(); }
  std::string name() const override { return device_->name(); }
  void registerWritten(uint8_t offset, uint8_t value) override {
    device_->registerWritten(offset, value);
  }
  bool keepsStateAcrossLoads() const override { return device_->keepsStateAcrossLoads(); }
  std::string localPath() const override { return device_->localPath(); }
  bool endedMeanwhile() override { return device_->endedMeanwhile(); }
  SerialDevice& inner() { return *device_; }

 private:
  std::unique_ptr<SerialDevice> device_;
  bool dtr_ = false;
};

// A port whose wiring could not be read: no emulator answers on it. The
// reason is noted once, when the run first uses the port.
class UnwiredDevice : public SerialDevice {
 public:
  UnwiredDevice(std::string wiring, std::string reason, Diagnostics diagnostics)
      : wiring_(std::move(wiring)),
        reason_(std::move(reason)),
        diagnostics_(std::move(diagnostics)) {}

  void configure(const LineFormat&) override { note(); }
  void setModemLines(bool, bool) override { note(); }
  bool dsr() override {
    note();
    return false;
  }
  bool readyForByte() override { return true; }
  bool lineIdle() override { return true; }
  void transmit(uint8_t) override {}
  void handOver() override {}
  void drain() override {}
  void finish(FinishMode) override {}
  PortStatus status() const override { return PortStatus::Ok; }
  bool present() override { return false; }
  std::string name() const override { return wiring_; }
  // A value that begins as an absolute path names the device the user
  // meant: it is watched as a device's path is.
  std::string localPath() const override { return wiring_.starts_with('/') ? wiring_ : ""; }

 private:
  void note() {
    if (noted_) return;
    noted_ = true;
    if (diagnostics_) diagnostics_(reason_);
  }
  std::string wiring_;
  std::string reason_;
  Diagnostics diagnostics_;
  bool noted_ = false;
};

}  // namespace tavo
