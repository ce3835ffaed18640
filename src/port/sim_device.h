// The emulator simulator as a serial device: the line the UART drives ends
// in an Emulator.
//
// Principles of operation. The wire is modelled in time. A byte handed over
// starts on the wire when the byte before it has ended, or at once when the
// line is idle, and takes one frame time at the programmed rate (start bit,
// data bits, parity, stop bits: 10 bits, 86.8 us per byte at 115,200 8N1).
// Until the format is programmed the wire runs at 115,200 8N1. The Emulator
// decodes each byte as it is handed over. DSR is asserted while DTR and RTS
// are raised.
//
// Waiting is cheap. Bytes are handed over by the pacer (port/line_clock.h):
// polls answer from its credit, so the device looks at the clock once per
// batch, and a poll without credit rests once until the low water is left.
// Bytes taken on credit go on the wire at the next look at the clock, behind
// those already there; so no byte is on the wire before it was handed over,
// and a sender that stalls shows as idle line, never hidden. The first byte
// after the line went idle (after a drain, before a pause's end) looks at the
// clock at once, so that a pause ends on the wire exactly when the sender
// took it up again. A drain ends precisely at the end of the wire.
//
// Time comes from a Clock: the monotonic clock paces the line in real time;
// a manual clock gives tests virtual time that only moves when they advance
// it or a sleep moves it to its end. Without a clock the device is unpaced:
// it keeps a virtual clock of its own, so the wire runs without real waiting
// and the host's pauses do not show on it (for benchmarks).
//
// The report, JSON written at finish() when a path was given and the run
// used the port (a port the run never touched keeps the report an earlier
// run left), while the last bytes are still on the wire (their times are
// known once they are on it); or already at a drain that had more than 2 ms
// of line left, when nothing that the report shows has changed since.
// Its fields are in sim/report.h. The line's history that only the report
// shows (the bytes, the register writes, the DSR samples, the gaps, the
// decoded frames and errors) is kept only for a report: a simulator without
// one, on the line for a long watch, holds the emulator's memory and state
// and does not grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/pace/clock.h"
#include "port/pace/line_clock.h"
#include "port/serial_device.h"
#include "sim/emulator.h"
#include "sim/report.h"
#include "sim/wire.h"

namespace tavo {

class SimDevice : public SerialDevice, private Pacer::Device {
 public:
  struct Options {
    std::string reportPath;        // empty: no report file
    std::shared_ptr<Clock> clock;  // null: unpaced
    Diagnostics diagnostics = printDiagnostic;
    // True once the run is interrupted: a report that cannot be written
    // now (a FIFO nobody reads) is given up.
    std::function<bool()> interrupted;
    // The history that the report shows is kept: for a report written or
    // read back (reportJson()); without it the report shows none.
    bool keepHistory = true;
  };

  explicit SimDevice(Options options);

  // Unpaced, on virtual time of its own.
  static std::unique_ptr<SimDevice> unpaced(std::string reportPath);

  void configure(const LineFormat& format) override;
  void setModemLines(bool dtr, bool rts) override;
  bool dsr() override;
  bool present() override;
  bool readyForByte() override;
  bool lineIdle() override;
  void transmit(uint8_t byte) override;
  // The bytes taken on credit go on the wire now, behind those there.
  void handOver() override;
  void drain() override;
  void finish(FinishMode mode) override;
  PortStatus status() const override { return PortStatus::Ok; }
  std::string name() const override { return "sim:" + options_.reportPath; }
  // The memory and the report hold every load of a watch.
  bool keepsStateAcrossLoads() const override { return true; }
  void registerWritten(uint8_t offset, uint8_t value) override;

  // The report as finish() writes it.
  std::string reportJson() const;
  // The memory that the line's history takes, in bytes.
  size_t historyBytes() const;
  // How many bytes the queue ahead of the wire takes.
  uint32_t queueCapacity() const { return pacer_.creditBytes(); }
  // How many bytes may still be left queued when a poll takes up sending again.
  uint32_t queueLowWater() const { return pacer_.lowWaterBytes(); }

 private:
  // The run has used the port: its report is the run's to write.
  void open() { opened_ = true; }
  void program(const LineFormat& format);
  // Reads the clock and puts the bytes taken on credit on the wire.
  uint64_t look();
  void placePending(uint64_t nowPs);
  // Sleeps until the last byte on the wire has left.
  void waitForWireEnd();
  // For the pacer: a rest is a sleep on the clock, which ends on time.
  bool rest(uint64_t untilNs, uint64_t ns) override;
  // The report of the emulator given; with sayWhy a failure gets its line.
  bool writeReportFile(const Emulator& emulator, bool sayWhy);
  ReportContent report(const Emulator& emulator) const;

  Options options_;
  Pacer pacer_;
  Emulator emulator_;
  LineFormat format_;
  bool programmed_ = false;

  // What the device knows of the time without asking the clock again.
  uint64_t lastLookPs_ = 0;  // the clock at the last look, or a sleep's end
  uint32_t pending_ = 0;     // the last bytes taken, not yet on the wire
  uint32_t polls_ = 0;       // line status polls since the last byte
  bool fresh_ = false;       // the last look came with the last byte or this poll

  // Counts every change that the report shows; the report file holds the
  // state of reportedGeneration_, if any.
  uint64_t generation_ = 0;
  std::optional<uint64_t> reportedGeneration_;

  bool dtr_ = false;
  bool rts_ = false;
  bool fifo_ = false;
  bool finished_ = false;
  bool opened_ = false;
  uint64_t sent_ = 0;  // bytes written to THR
  std::vector<std::pair<uint8_t, uint8_t>> writes_;
  std::vector<bool> dsrSamples_;
  std::vector<uint8_t> bytes_;

  // The wire, in picoseconds of the clock's time.
  Wire wire_;
};

}  // namespace tavo
