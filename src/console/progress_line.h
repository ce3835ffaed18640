// The progress line in the transfer box's progress row, from column 2: a
// scale of one mark per block of the EPROM's capacity with the image's extent
// marked over it (or the 64 blocks of mirror mode), then one tick per block.
// Between ticks the cursor is parked below the screen. ProgressLine draws a
// download's progress so.
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "link/download_progress.h"
#include "settings/settings_record.h"

namespace tavo {

struct ProgressState {
  CursorPos progressCursor{};  // where the next tick goes
  uint8_t tickCounter = 0;     // blocks seen by drawTickEveryOther
};

void drawScale(HostServices& host, EpromType type, uint32_t imageLastOffset, CursorPos boxCursor,
               ProgressState& progress);
void drawMirrorScale(HostServices& host, CursorPos boxCursor, ProgressState& progress);
void drawTick(HostServices& host, ProgressState& progress);
void drawTickEveryOther(HostServices& host, ProgressState& progress);

// A download's progress in the transfer box whose cursor is `boxCursor`: one
// tick per block, one per two on the 128 KB type's scale of 2 KB marks; the
// cursor back in the box at the end.
class ProgressLine final : public DownloadProgress {
 public:
  ProgressLine(HostServices& host, CursorPos boxCursor, ProgressState& progress)
      : host_(host), boxCursor_(boxCursor), progress_(progress) {}

  void scale(EpromType type, uint32_t imageLastOffset) override;
  void mirrorScale() override;
  void block() override;
  void end() override;

 private:
  HostServices& host_;
  CursorPos boxCursor_;
  ProgressState& progress_;
  bool everyOther_ = false;
};

}  // namespace tavo
