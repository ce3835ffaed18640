// A local serial line: the device the UART drives, written once over the
// operating system's serial port (serial_port.h), which each platform gives:
// termios on POSIX (posix_serial_port.h), the COM ports on Windows
// (win32_com_port.h). What the system is asked, and how it refuses, is the
// port's; what follows is the same on every platform.
//
// What every paced line does the same (the line's state, the stop check, the
// credit and the hand-over of a batch) is the skeleton's (port/pace/paced_line.h);
// what follows is this line's own.
//
// Principles of operation. The port is opened on first use (a drain or the
// end of a run is no use). A refusal is said once and leaves the line
// unusable: it reads DSR low and drops what it is sent, so the run finds no
// emulator. The line is set to the UART's rate and format whenever the UART
// programs them; DTR and RTS follow the UART's MCR, DSR is read at each read
// of the MSR. A port without modem lines (a pseudo-terminal, an emulated
// port) still sends, says once that DSR cannot be read and reads it low;
// `,dsr=dtr` wires it.
//
// Pacing. Bytes are taken on the pacer's credit (line_clock.h) and handed to
// the port in batches, so that a batch costs a few system calls and one
// wake-up, by two counts: the port's output queue, and the line clock, which
// reckons from the programmed rate where the last byte stands on the wire.
// The clock is what paces a port whose queue count says nothing: a
// pseudo-terminal reads 0, a USB adapter holds hundreds of bytes it does not
// count, a relay more. THRE is set while there is credit. A drain returns when
// the port's queue is empty and the line clock says the last byte has left,
// and then asks the port to flush its transmitter, so a pause that follows
// falls on the wire to the microsecond; the first byte after it is handed
// over at once, not with the rest of its batch.
//
// Stopping. Every wait is the port's, no longer than the credit, and a stop
// request is looked for after each; a stopped or lost line's port drops what
// it holds before it closes, so that the close waits for nothing. A port that
// takes nothing (a pseudo-terminal whose far end does not read, a driver whose
// queue does not go down) holds the run, unless the run has a limit
// (--timeout): then, once it has taken no byte for that long, it is lost.
//
// Each failure gets one line through the diagnostics, naming the line and
// the system's reason. A line that fails once in use (a USB adapter pulled
// out, a pseudo-terminal's far side closed) sets LineLost and from then on
// drops bytes and reads ready, so that polls end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "port/local/serial_port.h"
#include "port/pace/clock.h"
#include "port/pace/paced_line.h"
#include "port/serial_device.h"

namespace tavo {

class BatchedDevice : public SerialDevice, private PacedLine::Line {
 public:
  struct Options {
    Diagnostics diagnostics = printDiagnostic;
    // The time the line clock runs on; a monotonic clock when none is given.
    std::shared_ptr<Clock> clock;
    // True once the run is interrupted (a signal asks it to end): waits on
    // the device end.
    std::function<bool()> interrupted;
    // --timeout, in milliseconds: a port that takes no byte for that long is
    // lost. None: it is waited for as long as it takes.
    std::optional<uint32_t> timeoutMs;
  };

  // `name` is what the user wrote (/dev/ttyUSB0, COM7, \\.\COM12).
  BatchedDevice(std::string name, std::unique_ptr<SerialPort> port, Options options);
  ~BatchedDevice() override;
  BatchedDevice(const BatchedDevice&) = delete;
  BatchedDevice& operator=(const BatchedDevice&) = delete;

  void configure(const LineFormat& format) override;
  void setModemLines(bool dtr, bool rts) override;
  bool dsr() override;
  bool readyForByte() override;
  bool lineIdle() override;
  void transmit(uint8_t byte) override;
  void handOver() override { flushPending(); }
  void drain() override;
  void finish(FinishMode mode) override;
  PortStatus status() const override { return paced_.status(); }
  bool present() override { return usable(); }
  std::string name() const override { return name_; }
  // An absolute device path; a relative one is not watched.
  std::string localPath() const override { return name_.starts_with('/') ? name_ : ""; }

  // Opens the port if that has not been tried yet; true when it is open and
  // in working order.
  bool usable() { return paced_.usable(); }

 private:
  using State = PacedLine::State;

  void lost(const char* what);
  void noteNoModemLines();
  bool sending() const { return paced_.sending(); }
  bool stopping() const { return paced_.stopping(); }
  bool flushPending();
  void closePort();

  // For the skeleton: the open is the port's, a rest is the port's sleep, the
  // wait of a drain its wait that sees a hang-up, each at most one slice; what
  // the driver holds is its output queue.
  bool open() override;
  bool rest(uint64_t untilNs, uint64_t ns) override;
  bool drainWait(uint64_t untilNs, uint64_t ns) override;
  bool held(uint32_t& bytes) override;

  std::string name_;
  std::unique_ptr<SerialPort> port_;
  Options options_;
  PacedLine paced_;
  bool modemLines_ = true;
  bool noModemLinesNoted_ = false;
  // Bytes taken on the pacer's credit but not yet handed to the port.
  std::string pending_;
};

}  // namespace tavo
