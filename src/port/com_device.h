// A serial port reached through the operating system's communications
// driver, one call for each thing the device asks of it (ComPort): on Windows
// the COM ports (win32_com_port.h), USB adapters included.
//
// Principles of operation. The port is opened on first use, for this program
// alone (a port in use by another program is refused and says so), set to
// the UART's rate and format without flow control whenever the UART programs
// them; DTR and RTS follow the UART's MCR, DSR is read at each read of the
// MSR. A port whose driver has no modem lines (an emulated port) still sends,
// says once that DSR cannot be read and reads it low; `,dsr=dtr` wires it.
//
// Pacing, as on a termios device: bytes are handed to the driver no further
// ahead of the wire than 15 ms of line time, by the driver's output queue and
// by the line clock, whichever allows less; a poll with less room than a
// batch of 12 ms sleeps in one go until 3 ms are left. A drain returns when
// the driver's queue is empty and the line clock says the last byte has
// left, its last 200 us watched on the clock, and then asks the driver to
// flush its transmitter; the first byte after an idle line is handed over at
// once. Every wait is cut into slices of at most 15 ms that look for a stop
// request.
//
// Each refusal and failure gets one line through the diagnostics, naming the
// port. A port that cannot be opened reads DSR low and drops what it is
// sent; one that fails in use sets LineLost and from then on drops bytes and
// reads ready, so that polls end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "port/clock.h"
#include "port/line_clock.h"
#include "port/serial_device.h"

namespace tavo {

class ComPort {
 public:
  enum class Lines : uint8_t {
    Done,
    Missing,  // the driver has no modem lines (an emulated port)
    Failed,
  };

  virtual ~ComPort() = default;
  // Opens the port for this program alone. On a refusal, `why` is the line
  // to show: the port's name and the reason (not found, in use, access
  // denied, not a serial port).
  virtual bool open(const std::string& name, std::string& why) = 0;
  // The rate and character format, no flow control of either kind, no
  // characters replaced; false with the system's reason in `why`.
  virtual bool setFormat(const LineFormat& format, std::string& why) = 0;
  virtual Lines setModemLines(bool dtr, bool rts) = 0;
  virtual Lines readDsr(bool& dsr) = 0;
  // Hands over what the driver takes now; `count` says how much.
  virtual bool write(std::span<const uint8_t> bytes, size_t& count) = 0;
  // What the driver holds that has not left yet.
  virtual bool queued(uint32_t& bytes) = 0;
  // Returns when the driver has sent everything it holds.
  virtual bool flush() = 0;
  // Drops what the driver holds.
  virtual void discard() = 0;
  virtual void close() = 0;
  // The system's words for the last failure.
  virtual std::string lastError() = 0;
};

class ComDevice : public SerialDevice {
 public:
  struct Options {
    Diagnostics diagnostics = printDiagnostic;
    // The time the line clock runs on and the device sleeps on.
    std::shared_ptr<Clock> clock;
    // True once the run is being stopped: waits on the device end.
    std::function<bool()> stopRequested;
  };

  // `name` is what the user wrote (COM7, \\.\COM12).
  ComDevice(std::string name, std::unique_ptr<ComPort> port, Options options);
  ~ComDevice() override;
  ComDevice(const ComDevice&) = delete;
  ComDevice& operator=(const ComDevice&) = delete;

  void configure(const LineFormat& format) override;
  void setModemLines(bool dtr, bool rts) override;
  bool dsr() override;
  bool readyForByte() override;
  bool lineIdle() override;
  void transmit(uint8_t byte) override;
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
  bool stopping() const { return options_.stopRequested && options_.stopRequested(); }
  bool flushPending();
  bool room(uint32_t& bytes, uint32_t& inDriver);
  // Sleeps up to `ns` (at most one slice).
  void rest(uint64_t ns);

  std::string name_;
  std::unique_ptr<ComPort> port_;
  Options options_;
  State state_ = State::NotOpened;
  PortStatus status_ = PortStatus::Ok;
  bool modemLines_ = true;
  bool noModemLinesNoted_ = false;
  std::string pending_;
  uint32_t credit_ = 0;
  // Until programmed: 15 ms and 3 ms at 115,200 baud, 10 bits a byte.
  uint32_t queueBytes_ = 172;
  uint32_t lowWaterBytes_ = 34;
  LineClock line_;
};

}  // namespace tavo
