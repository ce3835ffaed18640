// What one run did, as facts for its caller (the program's entry, a watch,
// the result written as JSON): filled step by step as the run goes, so that
// nothing is read back off the screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "host/host_services.h"
#include "run/run_errors.h"
#include "settings/settings_record.h"

namespace tavo {

// How the image goes over the line (link/image_download.h).
enum class DownloadMode : uint8_t {
  Normal,    // types 1 to 6: the image's blocks
  Mirror,    // types 1 to 6 with /a: the type's capacity sent over and over
  TwoBanks,  // the 128 KB type: bank 0, then bank 1
};

struct RunResult {
  int status = 0;                // the exit status endRun gave
  RunExit exit = RunExit::Done;  // how the run ended
  // --help or --version alone: the text was the job, nothing else was looked at.
  bool textOnly = false;
  // The command line and tavo.set were taken (the current record below
  // holds what they said); false when one of them was refused first.
  bool parsed = false;
  uint8_t command = kDownload;     // CommandCode of the run, as parsed and merged
  std::optional<ErrorCode> error;  // the run error reported, if one was
  // The one message the screen gave: the run error's, or a file's (the
  // image, tavo.set), its lines joined by "\n" without the last line's
  // break; empty when there was none.
  std::string message;
  // The image as the record names it (DOS separators kept), and where the
  // host's file lookup finds it; both empty when no image was looked for.
  std::string imageName;
  std::string imagePath;
  uint32_t imageSize = 0;  // 0 when it could not be sized, or is empty
  // SHA-256 of the bytes read for the download; none when the image was not
  // read, or the run was not measured (RunHooks::measure).
  std::optional<std::array<uint8_t, 32>> imageSha256;
  EpromType epromType = 0;
  bool mirrorMode = false;
  int com = 0;  // the COM port of the run (1 to 4), 0 when it names none
  // Measured runs only (RunHooks::measure), else 0: the bytes written to the
  // run's transmitter, and the line's time.
  uint64_t bytesSent = 0;
  // From the first byte sent until the last had left the line (or the run
  // stopped without waiting for it); 0 when none was sent.
  uint64_t lineNs = 0;
  uint64_t wallNs = 0;           // from the start of the run to its end
  bool completed = false;        // the job's last byte left the line (a download, a command)
  bool settingsWritten = false;  // tavo.set was rewritten

  // The download's sequence for the type and mirror mode; none for a type
  // outside 1 to 7.
  std::optional<DownloadMode> mode() const {
    if (!isKnownEpromType(epromType)) return std::nullopt;
    if (epromType == kLastEpromType) return DownloadMode::TwoBanks;
    return mirrorMode ? DownloadMode::Mirror : DownloadMode::Normal;
  }
};

}  // namespace tavo
