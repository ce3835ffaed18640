// The progress line in the transfer box's progress row, from column 2: a
// scale of one mark per block of the EPROM's capacity with the image's extent
// marked over it (or the 64 blocks of mirror mode), then one tick per block.
// Between ticks the cursor is parked below the screen.
#pragma once

#include <cstdint>

#include "host/host_services.h"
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

}  // namespace tavo
