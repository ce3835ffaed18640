// What a download shows as it goes, told by the sequence and drawn by
// whoever runs it: the download itself never reaches the screen.
#pragma once

#include <cstdint>

#include "settings/settings_record.h"

namespace tavo {

class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  // Once the emulator knows the load's size: the scale of the type's
  // capacity with the image's extent (its last byte's offset) over it.
  virtual void scale(EpromType type, uint32_t imageLastOffset) = 0;
  // Mirror mode's scale instead: the capacity sent over and over, 64 blocks.
  virtual void mirrorScale() = 0;
  // Before each block goes to the line.
  virtual void block() = 0;
  // After the closing pairs have been handed to the line, sent or not.
  virtual void end() = 0;
};

}  // namespace tavo
