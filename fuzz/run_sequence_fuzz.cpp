// A whole run on the in-memory host, from any command tail, any tavo.set bytes
// and any image size, with a fake UART behind the I/O addresses.
//
// Principles of operation: the input is cut into a small header, the command
// tail and the tavo.set bytes. The header picks how the directory looks (is
// there a tavo.set, in which case, is there an image and under which name),
// which host operations fail, what MSR answers and when the line goes bad.
// The fake UART traps on any register access that the hardware of the run's
// port would not take; after the run the harness checks how it ended and
// that tavo.set was only rewritten by a completed download. Every violation
// traps, so that libFuzzer keeps the input.
//
// Input layout (missing header bytes read as zero):
//   0      flags: bit 0 tavo.set present; bits 1-2 its name (tavo.set, TAVO.SET,
//          Tavo.Set, tavo.set read-only); bits 3-4 image (none, ROM.BIN, the name
//          the run asks for, that name upper-cased); bits 5-7 line fault (6: line
//          lost, 7: signal; others none)
//   1      faults: bit 0 image open refused, 1 image read fails, 2 image seek fails,
//          3 tavo.set open refused, 4 tavo.set read fails, 5 tavo.set create fails,
//          6 tavo.set write fails, 7 image resized between sizing and loading
//   2      MSR answer (DSR is bit 5)
//   3-5    image size, little-endian, modulo 140,001
//   6, 7   image content: first byte, step
//   8-10   little-endian: the THR byte count at which the line fault starts, and
//          (modulo 140,001) the size the image takes when it is resized
//   11     length of the command tail
//   then   the command tail, then the tavo.set bytes (the rest)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "port/port_io.h"
#include "run/run_sequence.h"
#include "run/run_state.h"
#include "settings/settings_record.h"
#include "support/memory_host.h"

namespace {

using tavo::FileResult;
using tavo::MemoryHost;
using tavo::PortStatus;
using tavo::RunExit;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr size_t kHeaderBytes = 12;
constexpr unsigned kLineLostFault = 6;  // values of flags bits 5-7
constexpr unsigned kSignalFault = 7;
constexpr uint32_t kSizeModulus = 140001;  // a little beyond the 128 KB of the largest type
constexpr std::string_view kSettingsNames[] = {"tavo.set", "TAVO.SET", "Tavo.Set", "tavo.set"};
constexpr std::string_view kFixedImageName = "ROM.BIN";
constexpr size_t kCommandAt = 83;  // offset of the command byte in the 86-byte record

// UART register offsets and bits (16550 data sheet).
constexpr uint16_t kUartSpan = 8;   // registers 0 to 7 above the base
constexpr uint16_t kRegThr = 0;     // THR on write while LCR bit 7 is clear
constexpr uint16_t kRegLcr = 3;     // line control register
constexpr uint16_t kRegLsr = 5;     // line status register
constexpr uint16_t kRegMsr = 6;     // modem status register
constexpr uint8_t kLcrDlab = 0x80;  // LCR bit 7: divisor latch access
constexpr uint8_t kLsrIdle = 0x60;  // LSR bits 5 (THRE) and 6 (TEMT)
// One block on the wire: the pair 09 F6 and four packets of 256 bytes and a sum.
constexpr size_t kBlockOnWire = 2 + 4 * 257;

// The four COM port fields; register r of a port's UART lies at field OR (8 + r).
bool isComPort(uint16_t port) {
  return port == tavo::kCom1 || port == tavo::kCom2 || port == tavo::kCom3 || port == tavo::kCom4;
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

struct Input {
  bool settingsPresent = false;
  unsigned settingsName = 0;
  unsigned imageMode = 0;
  unsigned lineFault = 0;
  uint8_t faults = 0;
  uint8_t msr = 0;
  uint32_t imageSize = 0;
  uint8_t patternFirst = 0;
  uint8_t patternStep = 0;
  uint32_t later = 0;
  std::string tail;
  std::vector<uint8_t> settingsBytes;

  bool fault(unsigned bit) const { return (faults >> bit) & 1; }
};

Input decode(const uint8_t* data, size_t size) {
  uint8_t h[kHeaderBytes] = {};
  std::copy_n(data, std::min(size, kHeaderBytes), h);
  Input in;
  in.settingsPresent = h[0] & 1;
  in.settingsName = (h[0] >> 1) & 3;
  in.imageMode = (h[0] >> 3) & 3;
  in.lineFault = h[0] >> 5;
  in.faults = h[1];
  in.msr = h[2];
  in.imageSize = (h[3] | (h[4] << 8) | (h[5] << 16)) % kSizeModulus;
  in.patternFirst = h[6];
  in.patternStep = h[7];
  in.later = static_cast<uint32_t>(h[8] | (h[9] << 8) | (h[10] << 16));
  const uint8_t* rest = data + std::min(size, kHeaderBytes);
  const size_t left = size - std::min(size, kHeaderBytes);
  const size_t tailLength = std::min<size_t>(h[11], left);
  in.tail.assign(reinterpret_cast<const char*>(rest), tailLength);
  in.settingsBytes.assign(rest + tailLength, rest + left);
  return in;
}

// Whether the line goes bad at THR byte `later`.
bool lineFaultAt(const Input& in) {
  return in.lineFault == kLineLostFault || in.lineFault == kSignalFault;
}

std::vector<uint8_t> imageBytes(uint32_t size, uint8_t first, uint8_t step) {
  std::vector<uint8_t> bytes(size);
  uint8_t b = first;
  for (uint8_t& x : bytes) {
    x = b;
    b = static_cast<uint8_t>(b + step);
  }
  return bytes;
}

// The in-memory host, counting the ends of the run and refusing any host call
// after it. In the "name the run asks for" modes the image appears in the
// directory under the first name that the run opens and does not find.
class FuzzHost : public MemoryHost {
 public:
  explicit FuzzHost(const Input& in) : in_(in) {}

  int ends = 0;
  std::string imageName;  // as the directory holds it; empty while there is none
  std::map<std::string, File>* expected = nullptr;  // the directory as it must stay

  void addImage(const std::string& name) {
    imageName = name;
    File file{imageBytes(in_.imageSize, in_.patternFirst, in_.patternStep), false};
    files[name] = file;
    (*expected)[name] = file;
    if (in_.fault(0)) faults.refuseOpen.insert(name);
    if (in_.fault(1)) faults.failRead.insert(name);
    if (in_.fault(2)) faults.failSeek.insert(name);
  }

  void printText(std::string_view text) override {
    alive();
    MemoryHost::printText(text);
  }
  void printChar(uint8_t glyph) override {
    alive();
    MemoryHost::printChar(glyph);
  }
  void printCounted(std::span<const uint8_t> bytes) override {
    alive();
    MemoryHost::printCounted(bytes);
  }
  void setCursor(tavo::CursorPos pos) override {
    alive();
    MemoryHost::setCursor(pos);
  }
  void waitMicroseconds(uint32_t microseconds) override {
    alive();
    MemoryHost::waitMicroseconds(microseconds);
  }
  FileResult openFile(std::string_view name, tavo::FileHandle& handle) override {
    alive();
    return MemoryHost::openFile(name, handle);
  }
  FileResult openFileToRead(std::string_view name, tavo::FileHandle& handle) override {
    alive();
    FileResult result = MemoryHost::openFileToRead(name, handle);
    if (result == FileResult::NotFound && in_.imageMode >= 2 && imageName.empty() &&
        !name.empty() && !sameIgnoringCase(name, "tavo.set")) {
      std::string stored(name);
      if (in_.imageMode == 3) std::transform(stored.begin(), stored.end(), stored.begin(), upper);
      addImage(stored);
      result = MemoryHost::openFileToRead(name, handle);
    }
    return result;
  }
  FileResult createFile(std::string_view name, tavo::FileHandle& handle) override {
    alive();
    return MemoryHost::createFile(name, handle);
  }
  FileResult prepareFile(tavo::FileHandle handle, std::span<const uint8_t> bytes) override {
    alive();
    return MemoryHost::prepareFile(handle, bytes);
  }
  FileResult commitFile(tavo::FileHandle handle) override {
    alive();
    return MemoryHost::commitFile(handle);
  }
  int endRun(RunExit how) override {
    alive();
    ++ends;
    // The shell's prompt follows the run: the cursor must be back on the screen.
    require(!screen.parked());
    return MemoryHost::endRun(how);
  }

  bool ended() const { return ends != 0; }

 private:
  void alive() const { require(ends == 0); }
  const Input& in_;
};

// The PC's UARTs as far as the run may see them: only the UART of the run's
// port answers, LSR always shows the transmitter empty, MSR gives the chosen
// answer. The port is read from the run's settings at each access, so any
// access while the port field names no COM port traps.
class FuzzPorts : public tavo::PortIo {
 public:
  FuzzPorts(const tavo::RunState& run, const FuzzHost& host, const Input& in)
      : run_(run), host_(host), in_(in) {}

  size_t sent = 0;  // bytes put on the line

  uint8_t in(uint16_t address) override {
    const uint16_t reg = check(address);
    if (reg == kRegLsr) {
      lsrSeen_ = true;
      return kLsrIdle;
    }
    if (reg == kRegMsr) return in_.msr;
    return 0xFF;
  }

  void out(uint16_t address, uint8_t value) override {
    const uint16_t reg = check(address);
    if (reg == kRegThr && !dlab_) {
      // A byte goes out only once LSR showed room for it, and at a set rate.
      require(lsrSeen_);
      require(divisorSet_);
      lsrSeen_ = false;
      ++sent;
    } else if (reg == kRegThr) {
      divisorSet_ = true;
    }
    if (reg == kRegLcr) dlab_ = (value & kLcrDlab) != 0;
  }

  PortStatus status() const override {
    if (!lineFaultAt(in_) || sent < in_.later) return PortStatus::Ok;
    return in_.lineFault == kLineLostFault ? PortStatus::LineLost : PortStatus::Interrupted;
  }

 private:
  uint16_t check(uint16_t address) const {
    require(!host_.ended());
    const uint16_t port = run_.current.port;
    require(isComPort(port));
    const uint16_t base = static_cast<uint16_t>(port | 8);
    require(address >= base && address < base + kUartSpan);
    return static_cast<uint16_t>(address - base);
  }

  const tavo::RunState& run_;
  const FuzzHost& host_;
  const Input& in_;
  bool lsrSeen_ = false;
  bool dlab_ = false;
  bool divisorSet_ = false;
};

bool sameFile(const MemoryHost::File& a, const MemoryHost::File& b) {
  return a.bytes == b.bytes && a.readOnly == b.readOnly;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = decode(data, size);

  auto run = std::make_unique<tavo::RunState>();
  FuzzHost host(in);
  std::map<std::string, MemoryHost::File> expected;
  host.expected = &expected;
  host.tail = in.tail;

  const std::string settingsName(kSettingsNames[in.settingsName]);
  if (in.settingsPresent) {
    MemoryHost::File file{in.settingsBytes, in.settingsName == 3};
    host.files[settingsName] = file;
    expected[settingsName] = file;
  }
  if (in.fault(3)) host.faults.refuseOpen.insert(settingsName);
  if (in.fault(4)) host.faults.failRead.insert(settingsName);
  if (in.fault(5)) host.faults.failCreate.insert(settingsName);
  if (in.fault(6)) host.faults.failWrite.insert(settingsName);
  if (in.imageMode == 1) host.addImage(std::string(kFixedImageName));

  // The image changes size between sizing and loading: at its second open.
  int imageOpens = 0;
  if (in.fault(7)) {
    host.onOpen = [&](const std::string& name) {
      if (name != host.imageName || ++imageOpens != 2) return;
      MemoryHost::File& file = host.files[name];
      file.bytes = imageBytes(in.later % kSizeModulus, in.patternStep, in.patternFirst);
      expected[name] = file;
    };
  }

  FuzzPorts ports(*run, host, in);
  const int status = tavo::runSequence(host, ports, *run).status;

  // One end, through endRun, with one of the run's outcomes.
  require(host.ends == 1);
  require(host.exit.has_value());
  const RunExit how = *host.exit;
  require(how == RunExit::Done || how == RunExit::Failed || how == RunExit::Interrupted);
  require(status == (how == RunExit::Done ? 0 : 1));
  require(host.openHandles() == 0);

  // A line that went bad while sending ends the run as it should: only a
  // signal gives Interrupted, and the sending stops within the block under way.
  const PortStatus finalStatus = ports.status();
  if (how == RunExit::Interrupted) require(finalStatus == PortStatus::Interrupted);
  if (finalStatus != PortStatus::Ok && ports.sent != 0) {
    require(how != RunExit::Done);
    if (finalStatus == PortStatus::Interrupted) require(how == RunExit::Interrupted);
  }
  if (lineFaultAt(in) && ports.sent > in.later) {
    require(ports.sent - in.later <= kBlockOnWire);
  }

  // The directory: untouched unless a download was completed; then only
  // tavo.set may have changed, to an 86-byte record with command byte 0.
  const bool completed =
      how == RunExit::Done && ports.sent != 0 && run->current.command == tavo::kDownload;
  std::vector<std::string> changed;
  for (const auto& [name, file] : host.files) {
    auto it = expected.find(name);
    if (it == expected.end() || !sameFile(it->second, file)) changed.push_back(name);
  }
  for (const auto& [name, file] : expected) require(host.files.count(name) == 1);
  if (!completed) {
    require(changed.empty());
    return 0;
  }
  require(changed.size() <= 1);
  for (const std::string& name : changed) {
    require(sameIgnoringCase(name, "tavo.set"));
    const std::vector<uint8_t>& bytes = host.files[name].bytes;
    require(bytes.size() == tavo::kRecordBytes);
    require(bytes[kCommandAt] == 0);
  }
  // With nothing in the way of the write, the record is there.
  const bool writeBlocked =
      in.fault(5) || in.fault(6) || (in.settingsPresent && in.settingsName == 3);
  if (!writeBlocked) {
    const tavo::RecordBytes want = tavo::encodeRecord(run->current);
    bool found = false;
    for (const auto& [name, file] : host.files) {
      if (sameIgnoringCase(name, "tavo.set") && file.bytes.size() == tavo::kRecordBytes &&
          std::equal(want.begin(), want.end(), file.bytes.begin())) {
        found = true;
      }
    }
    require(found);
  }
  return 0;
}
