/*
 * Routes each port access to one of four UARTs by its address, and each wiring value to the device
 * behind one. A pending signal is looked at again on each access and before each line's drain, so
 * a stop takes effect in the middle of a run: transmit writes are dropped and LSR reads ready.
 * finish() runs once, from the owner or the destructor, and after it drain() and handOver() do
 * nothing.
 */
#include "port/pc_ports.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "port/local/local_line.h"
#include "port/wiring.h"

namespace tavo {

namespace {

constexpr uint16_t kRegisterMask = 0x07;  // eight registers per UART
constexpr uint8_t kLsr = 5;               // LSR offset
constexpr uint8_t kLsrThreTemt = 0x60;    // LSR bits 5 and 6: THRE and TEMT

}  // namespace

PcPorts::PcPorts(std::unique_ptr<SerialDevice> com1, std::unique_ptr<SerialDevice> com2,
                 std::unique_ptr<SerialDevice> com3, std::unique_ptr<SerialDevice> com4,
                 std::function<int()> pendingSignal)
    : pendingSignal_(std::move(pendingSignal)) {
  lines_[0].device = std::move(com1);
  lines_[1].device = std::move(com2);
  lines_[2].device = std::move(com3);
  lines_[3].device = std::move(com4);
  for (Line& line : lines_) {
    if (line.device) line.uart = std::make_unique<Uart16550>(*line.device);
  }
}

PcPorts::~PcPorts() {
  finish();
}

std::unique_ptr<SerialDevice> PcPorts::deviceFor(const std::string& value, Diagnostics diagnostics,
                                                 std::function<int()> pendingSignal,
                                                 SerialLineSource serialLines,
                                                 std::optional<uint32_t> timeoutMs) {
  Wiring wiring;
  std::string refusal;
  // A value that cannot be read still gives a device, one that carries the refusal, so the port
  // keeps its UART and is not an empty bus.
  if (!parseWiring(value, wiring, refusal)) {
    return std::make_unique<UnwiredDevice>(value, refusal, std::move(diagnostics));
  }
  LineSetup setup;
  setup.serialLines = std::move(serialLines);
  // A line named by what it is becomes the device line it names, so that
  // its suffixes apply as to that device.
  if (const auto resolve = lineKind(wiring.kind).resolve;
      resolve && !resolve(wiring, setup, refusal)) {
    return std::make_unique<UnwiredDevice>(value, refusal, std::move(diagnostics));
  }
  // Moved only here, because both refusals above still need the diagnostics.
  setup.diagnostics = std::move(diagnostics);
  if (pendingSignal) setup.interrupted = [pendingSignal] { return pendingSignal() != 0; };
  setup.timeoutMs = timeoutMs;
  std::unique_ptr<SerialDevice> device = lineKind(wiring.kind).make(wiring, std::move(setup));
  // The network line takes DSR from DTR itself.
  if (wiring.options.dsrFollowsDtr && !lineKind(wiring.kind).network) {
    device = std::make_unique<DsrFromDtr>(std::move(device));
  }
  return device;
}

std::unique_ptr<PcPorts> PcPorts::fromWiring(const WiringValues& wiring,
                                             std::function<int()> pendingSignal,
                                             Diagnostics diagnostics, SerialLineSource serialLines,
                                             std::optional<uint32_t> timeoutMs) {
  std::array<std::unique_ptr<SerialDevice>, 4> devices;
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string value =
        wiring[i].empty() ? defaultLocalWiring(static_cast<int>(i + 1)) : wiring[i];
    // Each device gets its own copies of the callbacks; pendingSignal is moved only after the
    // loop, into the ports themselves.
    devices[i] = deviceFor(value, diagnostics, pendingSignal, serialLines, timeoutMs);
  }
  return std::make_unique<PcPorts>(std::move(devices[0]), std::move(devices[1]),
                                   std::move(devices[2]), std::move(devices[3]),
                                   std::move(pendingSignal));
}

Uart16550* PcPorts::decode(uint16_t address, uint8_t& offset) const {
  for (size_t i = 0; i < kBases.size(); ++i) {
    // The low three bits choose the register and the rest must equal a base: 0x2FD masks to 0x2F8,
    // COM2, with offset 5. A port without a device gives null here, just as an address that
    // matches no base does.
    if ((address & ~kRegisterMask) == kBases[i]) {
      offset = static_cast<uint8_t>(address & kRegisterMask);
      return lines_[i].uart.get();
    }
  }
  return nullptr;
}

uint8_t PcPorts::in(uint16_t address) {
  uint8_t offset = 0;
  Uart16550* uart = decode(address, offset);
  if (!uart) return kEmptyBus;
  // Answered without asking the UART, so a loop waiting for the transmitter ends at once; the
  // other registers still read as usual.
  if (offset == kLsr && interrupted()) return kLsrThreTemt;
  return uart->read(offset);
}

void PcPorts::out(uint16_t address, uint8_t value) {
  uint8_t offset = 0;
  Uart16550* uart = decode(address, offset);
  if (!uart) return;
  // Only writes that would send a byte are dropped; other register writes still reach the UART.
  if (uart->isTransmitWrite(offset) && interrupted()) return;
  uart->write(offset, value);
}

PortStatus PcPorts::status() const {
  if (interrupted()) return PortStatus::Interrupted;
  PortStatus worst = PortStatus::Ok;
  for (const Line& line : lines_) {
    if (!line.device) continue;
    const PortStatus s = line.device->status();
    // Interrupted outranks LineLost and ends the search, while a lost line is remembered past
    // later lines that are Ok.
    if (s == PortStatus::Interrupted) return s;
    if (s == PortStatus::LineLost) worst = s;
  }
  return worst;
}

void PcPorts::drain() {
  if (finished_) return;
  for (Line& line : lines_) {
    // Asked before each line, since a signal may arrive while an earlier one drains.
    if (interrupted()) return;
    if (line.device) line.device->drain();
  }
}

void PcPorts::handOver() {
  if (finished_ || interrupted()) return;
  for (Line& line : lines_) {
    if (line.device) line.device->handOver();
  }
}

void PcPorts::finish() {
  if (finished_) return;
  // Set before the devices are finished, so that a later call, the destructor's included, does not
  // finish them twice.
  finished_ = true;
  for (Line& line : lines_) {
    if (line.device) {
      // The mode is chosen per line: a signal that arrives while COM1 drains makes COM2 to COM4
      // discard what they hold.
      line.device->finish(interrupted() ? FinishMode::Discard : FinishMode::Drain);
    }
  }
}

bool PcPorts::endedMeanwhile() {
  for (Line& line : lines_) {
    if (line.device && line.device->endedMeanwhile()) return true;
  }
  return false;
}

SerialDevice* PcPorts::device(int com) const {
  if (com < 1 || com > 4) return nullptr;
  return lines_[static_cast<size_t>(com - 1)].device.get();
}

}  // namespace tavo
