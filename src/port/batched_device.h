// A serial port reached through the operating system's communications
// driver, one call for each thing the device asks of it (SerialPort): on Windows
// the COM ports (win32_com_port.h), USB adapters included.
//
// Principles of operation. The port is opened on first use, for this program
// alone (a port in use by another program is refused and says so), set to
// the UART's rate and format without flow control whenever the UART programs
// them; DTR and RTS follow the UART's MCR, DSR is read at each read of the
// MSR. A port whose driver has no modem lines (an emulated port) still sends,
// says once that DSR cannot be read and reads it low; `,dsr=dtr` wires it.
//
// Pacing is the pacer's (line_clock.h), as for every device: bytes on its
// credit, the driver's output queue counted as what the device holds; the
// first byte after an idle line is handed over at once. A drain returns when
// the pacer says the last byte has left, and then asks the driver to flush
// its transmitter. Every wait is cut into slices no longer than the credit
// that look for a stop request.
//
// Each refusal and failure gets one line through the diagnostics, naming the
// port. A port that cannot be opened reads DSR low and drops what it is
// sent; one that fails in use sets LineLost and from then on drops bytes and
// reads ready, so that polls end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "port/clock.h"
#include "port/line_clock.h"
#include "port/serial_device.h"
#include "port/serial_port.h"

namespace tavo {

class BatchedDevice : public SerialDevice, private Pacer::Device {
 public:
  struct Options {
    Diagnostics diagnostics = printDiagnostic;
    // The time the line clock runs on and the device sleeps on.
    std::shared_ptr<Clock> clock;
    // True once the run is interrupted (a signal asks it to end): waits on
    // the device end.
    std::function<bool()> interrupted;
  };

  // `name` is what the user wrote (COM7, \\.\COM12).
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
  PortStatus status() const override { return status_; }
  bool present() override { return usable(); }
  std::string name() const override { return name_; }

  // Opens the port if that has not been tried yet; true when it is open and
  // in working order.
  bool usable();

 private:
  enum class State : uint8_t { NotOpened, Open, Unusable, Closed };

  void lost(const char* what);
  void noteNoModemLines();
  bool sending() const { return state_ == State::Open && status_ == PortStatus::Ok; }
  bool stopping() const { return options_.interrupted && options_.interrupted(); }
  bool flushPending();
  void closePort();

  // For the pacer: a rest is the port's sleep, the wait of a drain its wait
  // that sees a hang-up, each at most one slice; what the driver holds is its
  // output queue.
  bool rest(uint64_t untilNs, uint64_t ns) override;
  bool drainWait(uint64_t untilNs, uint64_t ns) override;
  bool held(uint32_t& bytes) override;
  bool waitsEnd() override { return !sending() || stopping(); }

  std::string name_;
  std::unique_ptr<SerialPort> port_;
  Options options_;
  State state_ = State::NotOpened;
  PortStatus status_ = PortStatus::Ok;
  bool modemLines_ = true;
  bool noModemLinesNoted_ = false;
  // Bytes taken on the pacer's credit but not yet handed to the driver.
  std::string pending_;
  Pacer pacer_;
};

}  // namespace tavo
