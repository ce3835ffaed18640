// The image download: one of three fixed sequences of command pairs, pauses
// and blocks that sends the load buffer to the emulator.
//   normal:   types 1 to 6; the type's size code, then the image's blocks
//   mirror:   types 1 to 6 with /a; the type's capacity sent over and over, 64 blocks
//   two-bank: the 128 KB type; bank 0, then bank 1 for images of 64 KB or more
#pragma once

#include <cstdint>

#include "image/image_file.h"
#include "link/download_progress.h"
#include "link/emulator_link.h"

namespace tavo {

struct DownloadJob {
  EpromType epromType;  // 1 to 7
  bool mirrorMode;
  ImageExtent extent;
  const LoadBuffer& buffer;
};

// Blocks of 1 KB that hold n bytes of one bank: n is the low 16 bits of a
// byte count, 0 counting as 65,536.
unsigned blockCount(uint16_t n);

// Runs the sequence up to the closing pairs handed to the line, which may
// still be carrying them: the line's finishSending() tells when they are on
// the wire. Fails with InvalidPort when the first pair cannot be sent; stops
// at once when the line is lost or a signal comes. `progress` is told each
// step it shows.
LinkResult sendImage(EmulatorLink& link, const DownloadJob& job, DownloadProgress& progress);

}  // namespace tavo
