// The PC's I/O space as far as the serial ports go: four software 16550s at
// the COM addresses, each in front of a SerialDevice, and an empty ISA bus
// everywhere else.
//
// Principles of operation. Which device stands behind each COM port is the
// host's wiring, the part a PC's hardware gave DOS: fromWiring() takes the
// values of TAVO_COM1 .. TAVO_COM4, which the program's entry reads, and
// makes each line as its kind's row says (port/wiring.h). When a signal is pending the run is being
// stopped: status() says Interrupted, data bytes are dropped and LSR reads
// THRE, so that a poll ends at once and the run can wind up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "port/port_io.h"
#include "port/serial_device.h"
#include "port/system/serial_lines.h"
#include "port/uart16550.h"
#include "port/wiring.h"

namespace tavo {

class PcPorts : public PortIo {
 public:
  // The UARTs' base addresses: COM1, COM2, COM3, COM4 (PC/AT assignment).
  static constexpr std::array<uint16_t, 4> kBases = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  static constexpr uint8_t kEmptyBus = 0xFF;  // an ISA read with no device answering

  // A null device means no UART at that port. pendingSignal, when given,
  // returns non-zero once the run has been asked to stop.
  PcPorts(std::unique_ptr<SerialDevice> com1, std::unique_ptr<SerialDevice> com2,
          std::unique_ptr<SerialDevice> com3, std::unique_ptr<SerialDevice> com4,
          std::function<int()> pendingSignal = {});
  ~PcPorts() override;
  PcPorts(const PcPorts&) = delete;
  PcPorts& operator=(const PcPorts&) = delete;

  // TAVO_COMn's value, for n from 1 to 4: empty means the platform's own
  // port (/dev/ttyS(n-1), COMn on Windows: port/local_line.h);
  // otherwise a wiring value (port/wiring.h): a device path, "sim:REPORT",
  // "rfc2217://HOST:PORT" or "tcp://HOST:PORT", with suffixes such as
  // ",dsr=dtr". A value that cannot be read wires a port where no emulator
  // answers. Devices are opened (network lines connected) on first use.
  // Each device's one-line reasons go to `diagnostics`. A usb: wiring is
  // resolved here, from the lines that `serialLines` gives. `timeoutMs` is
  // the run's --timeout: a line that takes no byte for that long is lost.
  static std::unique_ptr<PcPorts> fromWiring(const WiringValues& wiring,
                                             std::function<int()> pendingSignal,
                                             Diagnostics diagnostics = printDiagnostic,
                                             SerialLineSource serialLines = {},
                                             std::optional<uint32_t> timeoutMs = {});
  // The device for one wiring value, as fromWiring() reads it.
  static std::unique_ptr<SerialDevice> deviceFor(const std::string& value,
                                                 Diagnostics diagnostics = printDiagnostic,
                                                 std::function<int()> pendingSignal = {},
                                                 SerialLineSource serialLines = {},
                                                 std::optional<uint32_t> timeoutMs = {});

  uint8_t in(uint16_t address) override;
  void out(uint16_t address, uint8_t value) override;
  // Interrupted while a signal is pending, else the worst of the devices'.
  PortStatus status() const override;

  // Returns when every byte handed to any line has left it: before a pause
  // on the wire, so that the pause is at least the time asked, and when a
  // job has sent its last byte, so that a finished job is on the wire.
  void drain() override;
  // Every line's held bytes to its device, at once: before a slow step of
  // the run that the drain follows.
  void handOver() override;
  // The end of the run: waits until the last byte has left (at once when
  // interrupted), closes the devices and writes the simulators' reports.
  // Later calls do nothing; the destructor calls it.
  void finish();

  // True when a line ended while the ports were left alone between a
  // watch's loads (SerialDevice::endedMeanwhile()).
  bool endedMeanwhile();

  // The device at COM1 .. COM4, null when none.
  SerialDevice* device(int com) const;

 private:
  struct Line {
    std::unique_ptr<SerialDevice> device;
    std::unique_ptr<Uart16550> uart;
  };
  Uart16550* decode(uint16_t address, uint8_t& offset) const;
  bool interrupted() const { return pendingSignal_ && pendingSignal_() != 0; }

  std::array<Line, 4> lines_;
  std::function<int()> pendingSignal_;
  bool finished_ = false;
};

}  // namespace tavo
