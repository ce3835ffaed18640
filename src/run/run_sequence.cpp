// Principles of operation: the settings file is read before anything else,
// then the command line, then the saved values fill what was left open. The
// image is sized before any check, so a missing or empty image ends every run.
// The checks run in a fixed order (length, port, emulator, file name); each
// failure takes the one error path, which prints its message and the help
// box. Only a completed download writes tavo.set.
#include "run/run_sequence.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "cli/usage.h"
#include "console/progress_line.h"
#include "console/status_box.h"
#include "image/image_file.h"
#include "link/emulator_link.h"
#include "link/image_download.h"
#include "link/serial_line.h"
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

class Run {
 public:
  Run(HostServices& host, PortIo& ports, RunState& state, const ImageNamed& imageNamed)
      : host_(host),
        state_(state),
        imageNamed_(imageNamed),
        line_(ports, host, state.current),
        link_(line_) {}

  int sequence() {
    const std::string tail = host_.commandTail();
    switch (loneRequest(tail)) {
      // The text is the job: one that cannot be written is a failed run.
      case LoneRequest::Usage:
        return end(host_.writeOutput(usageText()) ? RunExit::Done : RunExit::Failed);
      case LoneRequest::Version:
        return end(host_.writeOutput(versionText()) ? RunExit::Done : RunExit::Failed);
      case LoneRequest::None:
        break;
    }

    state_.current = SettingsRecord{};
    state_.mirrorMode = false;
    if (!readSettings(host_, state_.saved)) return end(RunExit::Failed);

    size_t stoppedAt = 0;
    FirstWord first;
    if (auto error = parseShellCommandLine(tail, host_, state_.current, state_.mirrorMode,
                                           stoppedAt, first)) {
      host_.note(parseStopNote(tail, stoppedAt, *error));
      if (first.path != ShellPath::AsTyped) noteNonEmpty(shellPathNote(tail, first));
      return reportError(errorFor(*error));
    }
    mergeSaved(state_.current, state_.saved);

    state_.reachedImage = true;
    if (imageNamed_) imageNamed_(state_);
    std::string_view sizeMessage;
    const bool sized = sizeImage(host_, state_.current, state_.extent, &sizeMessage);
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
      default:
        return linkOutcome(link_.sendCommand(state_.current.command));
    }
  }

 private:
  int download() {
    state_.boxCursor = showTransferBox(host_, state_.current, state_.extent);
    if (!loadImage(host_, state_.current, state_.extent, state_.loadBuffer)) {
      return end(RunExit::Failed);
    }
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
    // The image is in the emulator whether or not the settings can be kept.
    commitSettings(host_, settings);
    return end(RunExit::Done);
  }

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
    host_.printText(errorMessage(code));
    showHelpBox(host_, state_.current, state_.extent);
    return end(RunExit::Failed);
  }

  int end(RunExit how) {
    state_.exit = how;
    return host_.endRun(how);
  }

  HostServices& host_;
  RunState& state_;
  const ImageNamed& imageNamed_;
  SerialLine line_;
  EmulatorLink link_;
};

}  // namespace

int runSequence(HostServices& host, PortIo& ports, RunState& run, const ImageNamed& imageNamed) {
  return Run(host, ports, run, imageNamed).sequence();
}

}  // namespace tavo
