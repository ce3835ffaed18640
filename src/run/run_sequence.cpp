// Principles of operation: the settings file is read before anything else,
// then the command line, then the saved values fill what was left open. The
// image is sized before any check, so a missing or empty image ends every run.
// The checks run in a fixed order (length, port, emulator, file name); each
// failure takes the one error path, which prints its message and the help
// box. Only a completed download writes tavo.set.
#include "run/run_sequence.h"

#include "cli/command_line.h"
#include "console/status_box.h"
#include "image/image_file.h"
#include "link/emulator_link.h"
#include "link/image_download.h"
#include "link/serial_line.h"
#include "run/run_errors.h"
#include "settings/settings_file.h"

namespace tavo {

namespace {

class Run {
 public:
  Run(HostServices& host, PortIo& ports, RunState& state)
      : host_(host), state_(state), line_(ports, host, state.current), link_(line_) {}

  int sequence() {
    state_.current = SettingsRecord{};
    state_.mirrorMode = false;
    if (!readSettings(host_, state_.saved)) return end(RunExit::Failed);

    const std::string tail = host_.commandTail();
    if (auto error = parseCommandLine(tail, state_.current, state_.mirrorMode)) {
      return reportError(static_cast<ErrorCode>(*error));
    }
    mergeSaved(state_.current, state_.saved);

    sizeImage(host_, state_.current, state_.extent);
    if (state_.extent.imageSize == 0) return end(RunExit::Failed);

    if (!isKnownEpromType(state_.current.epromType)) {
      return reportError(ErrorCode::EpromTypeNotDefined);
    }
    if (!checkLength(state_.extent.imageSize, state_.current.epromType)) {
      return reportError(ErrorCode::FileTooLong);
    }
    switch (line_.probeEmulator()) {
      case ProbeResult::InvalidPort:
        return reportError(ErrorCode::PortNotDefined);
      case ProbeResult::NotConnected:
        if (line_.lineStatus() == LinkResult::Interrupted) return end(RunExit::Interrupted);
        return reportError(ErrorCode::NotConnected);
      case ProbeResult::Present:
        if (line_.lineStatus() == LinkResult::Interrupted) return end(RunExit::Interrupted);
        break;
    }
    if (state_.current.nameLength == 0) return reportError(ErrorCode::FileNameNotDefined);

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
    if (!loadImage(host_, state_.current, state_.extent.imageSize, state_.loadBuffer)) {
      return end(RunExit::Failed);
    }
    if (!line_.initLine()) return reportError(ErrorCode::PortNotDefined);
    const DownloadJob job{state_.current.epromType, state_.mirrorMode, state_.extent,
                          state_.loadBuffer, state_.boxCursor};
    const LinkResult sent = downloadImage(host_, link_, job, state_.progress);
    if (sent != LinkResult::Ok) return linkOutcome(sent);
    // The image is in the emulator whether or not the settings can be kept.
    writeSettings(host_, state_.current);
    return end(RunExit::Done);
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

  int end(RunExit how) { return host_.endRun(how); }

  HostServices& host_;
  RunState& state_;
  SerialLine line_;
  EmulatorLink link_;
};

}  // namespace

int runSequence(HostServices& host, PortIo& ports, RunState& run) {
  return Run(host, ports, run).sequence();
}

}  // namespace tavo
