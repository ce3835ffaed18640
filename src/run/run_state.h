// All state of one run. It is set up at the start and lives until the end;
// nothing of it survives the run but what a completed download writes to
// tavo.set.
#pragma once

#include "console/progress_line.h"
#include "host/host_services.h"
#include "image/image_file.h"
#include "settings/settings_record.h"

namespace tavo {

struct RunState {
  SettingsRecord current;  // parsed, merged, used by every later step
  SettingsRecord saved;    // as tavo.set held it
  bool mirrorMode = false;
  ImageExtent extent;
  CursorPos boxCursor{};
  ProgressState progress;
  LoadBuffer loadBuffer;
  bool reachedImage = false;     // settings and command line taken, the image looked for
  RunExit exit = RunExit::Done;  // how the run ended, once it has
};

}  // namespace tavo
