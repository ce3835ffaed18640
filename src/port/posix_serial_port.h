// A POSIX serial device (termios) behind the software UART.
//
// Principles of operation. The device is opened on first use, for this
// program alone: open without blocking on carrier; then, by what the
// descriptor is, the kernel's console and the program's own terminal (the
// controlling one, or one on standard input, output or error) are refused;
// then a non-blocking exclusive flock and TIOCEXCL, lifted at the close only
// by the run that set it. The line is set raw with no flow control at once, and to the
// UART's rate and format whenever the UART programs them; the settings are
// read back, because tcsetattr reports success when any part took. DTR and
// RTS follow the UART's MCR, DSR is read with TIOCMGET.
//
// Pacing. Bytes are handed to the kernel by the pacer (port/line_clock.h),
// by two counts: the kernel's output queue (TIOCOUTQ) and the line clock,
// which reckons from the programmed rate where the last byte stands on the
// wire. The clock is what paces a device whose queue count says nothing: a
// pseudo-terminal reads 0, a USB adapter holds hundreds of bytes it does not
// count, a relay more. THRE is set while there is credit. The rest between
// two batches is a plain sleep, not a poll of the device: a hang-up shows at
// the next write. A drain returns when the kernel's queue is empty and the
// line clock says the last byte has left, so a pause that follows falls on
// the wire to the microsecond; the first byte after it is written at once,
// not with the rest of its batch.
//
// Stopping. The descriptor is non-blocking: every wait is a bounded poll
// that also sees a hang-up, and a stop request (a signal) ends it within a
// few milliseconds, however long the device takes nothing.
//
// Each failure gets one line through the diagnostics, naming the device and
// the reason. A device that cannot be used reads DSR low and drops what it
// is sent, so the run finds no emulator; so does one without modem control
// lines (a pseudo-terminal), which still sends. A device that fails once in
// use (a USB adapter pulled out, a pseudo-terminal's far side closed) sets
// LineLost and from then on drops bytes and reads ready, so that polls end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "port/clock.h"
#include "port/line_clock.h"
#include "port/serial_device.h"

namespace tavo {

class TermiosDevice : public SerialDevice, private Pacer::Device {
 public:
  struct Options {
    // Where the kernel lists its consoles: console/active names them, and
    // NAME/dev holds each one's "major:minor".
    std::string sysClassTty = "/sys/class/tty";
    Diagnostics diagnostics = printDiagnostic;
    // The time the line clock runs on; a monotonic clock when none is given.
    std::shared_ptr<Clock> clock;
    // True once the run is interrupted (a signal asks it to end): waits on
    // the device end.
    std::function<bool()> interrupted;
  };

  explicit TermiosDevice(std::string path) : TermiosDevice(std::move(path), Options{}) {}
  TermiosDevice(std::string path, Options options);
  ~TermiosDevice() override;
  TermiosDevice(const TermiosDevice&) = delete;
  TermiosDevice& operator=(const TermiosDevice&) = delete;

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
  std::string name() const override { return path_; }

  // Opens the device if that has not been tried yet; true when it is open
  // and in working order.
  bool usable();
  bool hasModemLines() const { return modemLines_; }

 private:
  enum class State : uint8_t { NotOpened, Open, Unusable, Closed };

  bool open();
  bool refuse(const std::string& reason);
  void lost(const char* what, int error);
  bool sending() const { return state_ == State::Open && status_ == PortStatus::Ok; }
  bool stopping() const { return options_.interrupted && options_.interrupted(); }
  bool isConsole(dev_t device) const;
  void closeDevice();
  // Hands the bytes held back to the kernel; waits while it takes none.
  // False when they could not all be handed over (line lost, or stopping).
  bool flushPending();
  // Asks the kernel how full its output queue is; false when the device failed.
  bool queued(int& bytes);
  // Waits up to `ns` for the device to take bytes (`output`) or for
  // nothing but a hang-up; false when the line was lost.
  bool await(uint64_t ns, bool output);

  // For the pacer: the rest between two batches is a plain sleep, which a
  // signal ends early; the wait of a drain also sees a hang-up.
  bool rest(uint64_t untilNs, uint64_t ns) override;
  bool drainWait(uint64_t untilNs, uint64_t ns) override;
  bool held(uint32_t& bytes) override;
  bool waitsEnd() override { return !sending() || stopping(); }

  std::string path_;
  Options options_;
  State state_ = State::NotOpened;
  int fd_ = -1;
  bool exclusive_ = false;  // this run set TIOCEXCL
  bool modemLines_ = true;
  bool noModemLinesNoted_ = false;
  PortStatus status_ = PortStatus::Ok;
  // Bytes taken on the pacer's credit but not yet written, so that a batch
  // costs a few system calls and one wake-up, not two calls per byte.
  std::string pending_;
  Pacer pacer_;
};

// The line for a refused open, without the program's prefix: names the path
// and the reason. For a refusal by permission, group and mode are the
// device's: the remedy depends on whether its group may read and write it.
std::string openFailureText(std::string_view path, int error, std::string_view group,
                            unsigned mode = 0660);

}  // namespace tavo
