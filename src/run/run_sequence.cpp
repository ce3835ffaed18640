// Principles of operation: the settings file is read before anything else,
// then the command line, then the saved values fill what was left open. The
// image is sized before any check, so a missing or empty image ends every run.
// The checks run in a fixed order (length, port, emulator, file name); each
// failure takes the one error path, which prints its message and the help
// box. Only a completed download writes tavo.set. What the run did is kept
// as facts as it goes (run_result.h): the message a file step printed is
// taken as it is printed, the bytes sent as they are written.
#include "run/run_sequence.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/usage.h"
#include "console/progress_line.h"
#include "console/status_box.h"
#include "host/interrupt.h"
#include "image/image_file.h"
#include "link/emulator_link.h"
#include "link/image_download.h"
#include "link/serial_line.h"
#include "report/sha256.h"
#include "run/run_errors.h"
#include "settings/settings_file.h"

namespace tavo {

namespace {

// The message for each refusal of the command line. A switch, so that a new
// refusal without its message does not compile clean.
ErrorCode errorFor(ParseError error) {
  switch (error) {
    case ParseError::IllegalParameter:
      return ErrorCode::IllegalParameter;
    case ParseError::MultipleEprom:
      return ErrorCode::MultipleEprom;
    case ParseError::Syntax:
      return ErrorCode::Syntax;
    case ParseError::MultiplePort:
      return ErrorCode::MultiplePort;
    case ParseError::MultipleCommand:
      return ErrorCode::MultipleCommand;
    case ParseError::CommandAndFileName:
      return ErrorCode::CommandAndFileName;
  }
  return ErrorCode::Syntax;
}

// A screen message as the result keeps it: its lines joined by "\n", the
// breaks before the first and after the last dropped.
std::string messageText(std::string_view printed) {
  std::string text;
  for (char c : printed) {
    if (c != '\r' && (c != '\n' || !text.empty())) text += c;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The host as a file step sees it, keeping the first text the step prints:
// its message, for the result.
class PrintedMessage : public HostServices {
 public:
  explicit PrintedMessage(HostServices& host) : host_(host) {}
  // Empty when nothing was printed.
  std::string message() const { return messageText(text_); }

  std::string commandTail() override { return host_.commandTail(); }
  void printText(std::string_view text) override {
    if (text_.empty()) text_ = text;
    host_.printText(text);
  }
  void printChar(uint8_t glyph) override { host_.printChar(glyph); }
  void printCounted(std::span<const uint8_t> bytes) override { host_.printCounted(bytes); }
  CursorPos getCursor() override { return host_.getCursor(); }
  void setCursor(CursorPos pos) override { host_.setCursor(pos); }
  void waitMicroseconds(uint32_t microseconds) override { host_.waitMicroseconds(microseconds); }
  FileResult openFile(std::string_view name, FileHandle& handle) override {
    return host_.openFile(name, handle);
  }
  FileResult openFileToRead(std::string_view name, FileHandle& handle) override {
    return host_.openFileToRead(name, handle);
  }
  bool fileExists(std::string_view name) override { return host_.fileExists(name); }
  FileResult createFile(std::string_view name, FileHandle& handle) override {
    return host_.createFile(name, handle);
  }
  FileResult readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) override {
    return host_.readFile(handle, bytes, count);
  }
  FileResult prepareFile(FileHandle handle, std::span<const uint8_t> bytes) override {
    return host_.prepareFile(handle, bytes);
  }
  FileResult commitFile(FileHandle handle) override { return host_.commitFile(handle); }
  FileResult seekEnd(FileHandle handle, uint32_t& size) override {
    return host_.seekEnd(handle, size);
  }
  void closeFile(FileHandle handle) override { host_.closeFile(handle); }
  void note(std::string_view line) override { host_.note(line); }
  bool writeOutput(std::string_view text) override { return host_.writeOutput(text); }
  int endRun(RunExit how) override { return host_.endRun(how); }

 private:
  HostServices& host_;
  std::string text_;
};

// The ports as the run drives them, counting the bytes written to the run's
// transmitter (the divisor latch's bytes go to the same address and are not
// sent) and when the first was written and the last had left the line.
class CountedPorts : public PortIo {
 public:
  CountedPorts(PortIo& ports, const SettingsRecord& current, const std::function<uint64_t()>& now)
      : ports_(ports), current_(current), now_(now) {}

  uint8_t in(uint16_t address) override { return ports_.in(address); }
  void out(uint16_t address, uint8_t value) override {
    const uint16_t base = static_cast<uint16_t>(current_.port | 8u);
    if ((address & ~7u) == base) {
      const unsigned offset = address & 7u;
      if (offset == kLcr) divisorLatch_ = (value & 0x80) != 0;
      // A byte written while the run is being stopped is dropped, not sent.
      if (offset == kThr && !divisorLatch_ && pendingSignal() == 0) {
        if (bytes_ == 0) firstNs_ = lastNs_ = time();
        ++bytes_;
        pending_ = true;
      }
    }
    ports_.out(address, value);
  }
  PortStatus status() const override { return ports_.status(); }
  void drain() override {
    ports_.drain();
    settle();
  }
  // The line's time ends now: its bytes have left, or the run stops
  // without waiting for them.
  void settle() {
    if (pending_) {
      lastNs_ = time();
      pending_ = false;
    }
  }
  void handOver() override { ports_.handOver(); }

  uint64_t bytes() const { return bytes_; }
  // Bytes written since the last drain are still on their way: the line time
  // ends once a drain has seen them leave.
  bool pending() const { return pending_; }
  uint64_t lineNs() const { return bytes_ == 0 ? 0 : lastNs_ - firstNs_; }

 private:
  uint64_t time() const { return now_ ? now_() : 0; }

  PortIo& ports_;
  const SettingsRecord& current_;
  const std::function<uint64_t()>& now_;
  bool divisorLatch_ = false;
  bool pending_ = false;
  uint64_t bytes_ = 0;
  uint64_t firstNs_ = 0;
  uint64_t lastNs_ = 0;
};

std::string nameOf(const SettingsRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.fileName.data()), fileNameLength(record));
}

int comOf(PortField port) {
  const uint8_t digit = portDigit(port);
  return digit >= '1' && digit <= '4' ? digit - '0' : 0;
}

class Run {
 public:
  Run(HostServices& host, PortIo& ports, RunState& state, const RunHooks& hooks)
      : host_(host),
        state_(state),
        hooks_(hooks),
        counted_(ports, state.current, hooks.nowNs),
        line_(hooks.measure ? static_cast<PortIo&>(counted_) : ports, host, state.current),
        link_(line_) {}

  RunResult sequence() {
    startNs_ = time();
    const std::string tail = host_.commandTail();
    switch (loneRequest(tail)) {
      // The text is the job: one that cannot be written is a failed run.
      case LoneRequest::Usage:
        result_.textOnly = true;
        end(host_.writeOutput(usageText()) ? RunExit::Done : RunExit::Failed);
        return result_;
      case LoneRequest::Version:
        result_.textOnly = true;
        end(host_.writeOutput(versionText()) ? RunExit::Done : RunExit::Failed);
        return result_;
      case LoneRequest::None:
        break;
    }
    steps(tail);
    return result_;
  }

 private:
  int steps(const std::string& tail) {
    state_.current = SettingsRecord{};
    state_.mirrorMode = false;
    {
      PrintedMessage printed(host_);
      if (!readSettings(printed, state_.saved)) {
        result_.message = printed.message();
        return end(RunExit::Failed);
      }
    }

    size_t stoppedAt = 0;
    FirstWord first;
    if (auto error = parseShellCommandLine(tail, host_, state_.current, state_.mirrorMode,
                                           stoppedAt, first)) {
      host_.note(parseStopNote(tail, stoppedAt, *error));
      if (first.path != ShellPath::AsTyped) noteNonEmpty(shellPathNote(tail, first));
      return reportError(errorFor(*error));
    }
    mergeSaved(state_.current, state_.saved);
    result_.parsed = true;

    state_.reachedImage = true;
    result_.imageName = nameOf(state_.current);
    result_.imagePath = hostPath(result_.imageName);
    if (hooks_.imageNamed) hooks_.imageNamed(state_, result_);
    if (hooks_.imageAllowed && !hooks_.imageAllowed(result_.imagePath)) {
      return end(RunExit::Failed);
    }
    std::string_view sizeMessage;
    const bool sized = sizeImage(host_, state_.current, state_.extent, &sizeMessage);
    result_.message = messageText(sizeMessage);
    if (state_.extent.imageSize == 0) {
      if (sized) {
        // An empty image: the screen stays empty, as it always has; the note says why.
        host_.note(emptyImageNote());
      } else if (!sizeMessage.empty() && first.path == ShellPath::AsTyped) {
        // The image the DOS reading named is not there, but the path typed is.
        noteNonEmpty(shellPathNote(tail, first));
      }
      return end(RunExit::Failed);
    }

    if (!isKnownEpromType(state_.current.epromType)) {
      host_.note(epromTypeNote());
      return reportError(ErrorCode::EpromTypeNotDefined);
    }
    if (!checkLength(state_.extent.imageSize, state_.current.epromType)) {
      host_.note(lengthNote());
      return reportError(ErrorCode::FileTooLong);
    }
    switch (line_.probeEmulator()) {
      case ProbeResult::InvalidPort:
        host_.note(portNote());
        return reportError(ErrorCode::PortNotDefined);
      case ProbeResult::NotConnected:
        if (line_.lineStatus() == LinkResult::Interrupted) return end(RunExit::Interrupted);
        return reportError(ErrorCode::NotConnected);
      case ProbeResult::Present:
        if (line_.lineStatus() == LinkResult::Interrupted) return end(RunExit::Interrupted);
        break;
    }
    if (state_.current.nameLength == 0) {
      host_.note("tavo.set holds an image name with a length of 0; name the image");
      return reportError(ErrorCode::FileNameNotDefined);
    }

    switch (state_.current.command) {
      case kHelp:
        showHelpBox(host_, state_.current, state_.extent);
        return end(RunExit::Done);
      case kDownload:
        return download();
      default: {
        const LinkResult sent = link_.sendCommand(state_.current.command);
        result_.completed = sent == LinkResult::Ok;
        return linkOutcome(sent);
      }
    }
  }

  int download() {
    state_.boxCursor = showTransferBox(host_, state_.current, state_.extent);
    {
      PrintedMessage printed(host_);
      if (!loadImage(printed, state_.current, state_.extent, state_.loadBuffer)) {
        result_.message = printed.message();
        return end(RunExit::Failed);
      }
    }
    if (hooks_.measure) result_.imageSha256 = imageDigest();
    if (!line_.initLine()) return reportError(ErrorCode::PortNotDefined);
    const DownloadJob job{state_.current.epromType, state_.mirrorMode, state_.extent,
                          state_.loadBuffer};
    ProgressLine progress(host_, state_.boxCursor, state_.progress);
    const LinkResult sent = sendImage(link_, job, progress);
    if (sent != LinkResult::Ok) return linkOutcome(sent);
    // The new tavo.set reaches the disk while the last bytes are on their
    // way, and replaces the old one only once they have left the line: a
    // line lost or a signal before then leaves it as it was. The last batch
    // is handed to the line first, so that a slow disk's sync stalls
    // nothing on the wire.
    line_.handOver();
    SettingsWrite settings;
    prepareSettings(host_, state_.current, settings);
    if (const LinkResult drained = line_.finishSending(); drained != LinkResult::Ok) {
      abandonSettings(host_, settings);
      return linkOutcome(drained);
    }
    result_.completed = true;
    // The image is in the emulator whether or not the settings can be kept.
    PrintedMessage printed(host_);
    result_.settingsWritten = commitSettings(printed, settings);
    result_.message = printed.message();
    return end(RunExit::Done);
  }

  std::string hostPath(const std::string& name) const {
    if (hooks_.foundPath) return hooks_.foundPath(name);
    std::string path = name;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  }

  // The image's bytes as the load buffer holds them: bank 0, then bank 1.
  std::array<uint8_t, 32> imageDigest() const {
    Sha256 digest;
    uint32_t left = state_.extent.imageSize;
    for (const auto& bank : state_.loadBuffer.bank) {
      const size_t take = left < bank.size() ? left : bank.size();
      digest.update(std::span<const uint8_t>(bank.data(), take));
      left -= static_cast<uint32_t>(take);
    }
    return digest.finish();
  }

  uint64_t time() const { return hooks_.nowNs ? hooks_.nowNs() : 0; }

  void noteNonEmpty(const std::string& line) {
    if (!line.empty()) host_.note(line);
  }

  // What the screen's messages leave out, for standard error.
  std::string emptyImageNote() const {
    const std::string name(reinterpret_cast<const char*>(state_.current.fileName.data()),
                           fileNameLength(state_.current));
    return "image file \"" + name + "\" is empty: nothing to load or check";
  }

  std::string epromTypeNote() const {
    const EpromType type = state_.current.epromType;
    if (type == 0) {
      return "no EPROM type, on the command line (/16 ... /27010) or in tavo.set";
    }
    return "tavo.set holds EPROM type " + std::to_string(type) +
           ", which is none of 1 (2716) to 7 (27010)";
  }

  std::string lengthNote() const {
    const EpromType type = state_.current.epromType;
    return "the image holds " + std::to_string(state_.extent.imageSize) + " bytes; a " +
           std::string(epromText(type)) + " holds " + std::to_string(epromCapacity(type));
  }

  std::string portNote() const {
    const PortField port = state_.current.port;
    if (port == 0) return "no serial port, on the command line (/1 ... /4) or in tavo.set";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string value = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) value += kHex[(port >> shift) & 0xF];
    return "tavo.set holds port " + value + ", which is none of COM1 to COM4";
  }

  int linkOutcome(LinkResult result) {
    switch (result) {
      case LinkResult::Ok:
        return end(RunExit::Done);
      case LinkResult::InvalidPort:
        return reportError(ErrorCode::PortNotDefined);
      case LinkResult::LineLost:
        return reportError(ErrorCode::NotConnected);
      case LinkResult::Interrupted:
        return end(RunExit::Interrupted);
    }
    return end(RunExit::Failed);
  }

  int reportError(ErrorCode code) {
    mergeSaved(state_.current, state_.saved);
    result_.error = code;
    result_.message = messageText(errorMessage(code));
    host_.printText(errorMessage(code));
    showHelpBox(host_, state_.current, state_.extent);
    return end(RunExit::Failed);
  }

  int end(RunExit how) {
    state_.exit = how;
    // The line's time ends when its last byte has left; a run that was
    // stopped does not wait for that.
    if (counted_.pending() && how != RunExit::Interrupted && counted_.status() == PortStatus::Ok) {
      counted_.drain();
    }
    counted_.settle();
    result_.exit = how;
    result_.command = state_.current.command;
    result_.epromType = state_.current.epromType;
    result_.mirrorMode = state_.mirrorMode;
    result_.com = comOf(state_.current.port);
    result_.imageSize = state_.extent.imageSize;
    result_.bytesSent = counted_.bytes();
    result_.lineNs = counted_.lineNs();
    result_.status = host_.endRun(how);
    result_.wallNs = time() - startNs_;
    return result_.status;
  }

  HostServices& host_;
  RunState& state_;
  const RunHooks& hooks_;
  CountedPorts counted_;  // the ports the line drives when the run is measured
  SerialLine line_;
  EmulatorLink link_;
  RunResult result_;
  uint64_t startNs_ = 0;
};

}  // namespace

RunResult runSequence(HostServices& host, PortIo& ports, RunState& run, const RunHooks& hooks) {
  return Run(host, ports, run, hooks).sequence();
}

}  // namespace tavo
