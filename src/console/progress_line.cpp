/*
 * Draws the download's progress row with plain cursor moves and glyphs, keeping the position of
 * the next tick in a ProgressState. A scale function must run first: it draws the marks and sets
 * that position, from which each tick then advances. ProgressLine remembers from scale() whether
 * blocks tick singly or in pairs, and end() hands the cursor back to the box.
 */
#include "console/progress_line.h"

#include <array>

namespace tavo {

namespace {

// Code page 437 glyphs of the progress line.
constexpr uint8_t kCapacityMark = 0x2D;    // -
constexpr uint8_t kCapacityMark2K = 0x3D;  // =, one mark per 2 KB
constexpr uint8_t kExtentMark = 0xF0;      // ≡
constexpr uint8_t kMirrorMark = 0xF2;      // ≥
constexpr uint8_t kTick = 0xDB;            // █
constexpr uint8_t kMirrorMarks = 64;
constexpr uint8_t kFirstColumn = 2;

struct Scale {
  uint8_t marks;
  uint8_t glyph;
};
// By EPROM type; a type without an entry draws no scale.
constexpr std::array<Scale, kLastEpromType + 1> kScales = {{
    {0, kCapacityMark},
    {2, kCapacityMark},
    {4, kCapacityMark},
    {8, kCapacityMark},
    {16, kCapacityMark},
    {32, kCapacityMark},
    {64, kCapacityMark},
    {64, kCapacityMark2K},
}};

// The box cursor rests on the bottom border, so the progress row is the one above it. The row must
// be at least 1, or the subtraction wraps.
CursorPos scaleStart(CursorPos boxCursor) {
  return {static_cast<uint8_t>(boxCursor.row - 1), kFirstColumn};
}

void repeatGlyph(HostServices& host, uint8_t glyph, unsigned count) {
  for (unsigned i = 0; i < count; ++i) host.printChar(glyph);
}

}  // namespace

void drawScale(HostServices& host, EpromType type, uint32_t imageLastOffset, CursorPos boxCursor,
               ProgressState& progress) {
  const Scale scale = isKnownEpromType(type) ? kScales[type] : kScales[0];
  const CursorPos start = scaleStart(boxCursor);
  host.setCursor(start);
  repeatGlyph(host, scale.glyph, scale.marks);
  host.setCursor(start);
  // Turns the last offset into a count of 1 KB blocks: 8191 / 1024 + 1 = 8.
  unsigned extent = imageLastOffset / 1024 + 1;
  // This scale has 2 KB marks: a last offset of 131071 gives 128 blocks, hence 64 marks.
  if (type == kLastEpromType) extent /= 2;
  // Never past the scale, whatever the image size.
  if (extent > scale.marks) extent = scale.marks;
  repeatGlyph(host, kExtentMark, extent);
  host.setCursor(start);
  progress.progressCursor = start;
}

void drawMirrorScale(HostServices& host, CursorPos boxCursor, ProgressState& progress) {
  const CursorPos start = scaleStart(boxCursor);
  host.setCursor(start);
  repeatGlyph(host, kMirrorMark, kMirrorMarks);
  host.setCursor(start);
  progress.progressCursor = start;
}

void drawTick(HostServices& host, ProgressState& progress) {
  // The cursor was parked after the previous tick, so the position has to come from the saved
  // state.
  host.setCursor(progress.progressCursor);
  host.printChar(kTick);
  ++progress.progressCursor.column;
  host.setCursor(kParkedCursor);
}

void drawTickEveryOther(HostServices& host, ProgressState& progress) {
  ++progress.tickCounter;
  // Ticks on the second, fourth and later even blocks. The counter may wrap from 255 to 0 without
  // upsetting this, as 256 is even.
  if (progress.tickCounter % 2 == 0) drawTick(host, progress);
}

void ProgressLine::scale(EpromType type, uint32_t imageLastOffset) {
  everyOther_ = type == kLastEpromType;
  if (everyOther_) progress_.tickCounter = 0;
  drawScale(host_, type, imageLastOffset, boxCursor_, progress_);
}

void ProgressLine::mirrorScale() {
  // Mirror mode has one mark per block, so pairing left over from an earlier scale() must be
  // switched off.
  everyOther_ = false;
  drawMirrorScale(host_, boxCursor_, progress_);
}

void ProgressLine::block() {
  if (everyOther_) {
    drawTickEveryOther(host_, progress_);
  } else {
    drawTick(host_, progress_);
  }
}

void ProgressLine::end() {
  host_.setCursor(boxCursor_);
}

}  // namespace tavo
