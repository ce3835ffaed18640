#include "link/image_download.h"

#include <array>

namespace tavo {

namespace {

constexpr uint32_t kSettleWait = 196608;  // microseconds after the disable pair
constexpr uint32_t kShortWait = 65536;    // microseconds after a size pair or a bank change
constexpr unsigned kMirrorBlocks = 64;

struct TypeCodes {
  uint8_t sizeCode;       // 0x80 less the capacity in KB
  uint8_t mirrorPasses;   // passes times blocks per pass is always 64
  uint8_t blocksPerPass;  // the capacity in KB
};
// Types 1 to 6; the 128 KB type has its own sequence.
constexpr std::array<TypeCodes, 7> kTypeCodes = {{
    {0, 0, 0},
    {0x7E, 32, 2},
    {0x7C, 16, 4},
    {0x78, 8, 8},
    {0x70, 4, 16},
    {0x60, 2, 32},
    {0x40, 1, 64},
}};

class Sequence {
 public:
  Sequence(EmulatorLink& link, const DownloadJob& job, DownloadProgress& progress)
      : link_(link), job_(job), progress_(progress) {}

  LinkResult normal() {
    const TypeCodes& codes = kTypeCodes[job_.epromType];
    if (!link_.sendPair(kCodeDisableTarget)) return LinkResult::InvalidPort;
    wait(kSettleWait);
    pair(kCodeStartLoad);
    pair(kCodeNextBank);
    pair(codes.sizeCode);
    wait(kShortWait);
    progress_.scale(job_.epromType, job_.extent.imageLastOffset);
    blocks(0, blockCount(static_cast<uint16_t>(job_.extent.imageSize)));
    return finish();
  }

  LinkResult mirror() {
    const TypeCodes& codes = kTypeCodes[job_.epromType];
    if (!link_.sendPair(kCodeDisableTarget)) return LinkResult::InvalidPort;
    wait(kSettleWait);
    pair(kCodeStartLoad);
    pair(kCodeNextBank);
    progress_.mirrorScale();
    for (unsigned pass = 0; pass < codes.mirrorPasses; ++pass) {
      blocks(0, codes.blocksPerPass);
    }
    return finish();
  }

  LinkResult twoBank() {
    if (!link_.sendPair(kCodeDisableTarget)) return LinkResult::InvalidPort;
    wait(kSettleWait);
    pair(kCodeStartLoad);
    pair(kCodeTwoBank);
    wait(kShortWait);
    pair(kCodeTwoBankSize);
    wait(kShortWait);
    progress_.scale(job_.epromType, job_.extent.imageLastOffset);
    if (job_.extent.imageSize < kBankBytes) {
      blocks(0, blockCount(static_cast<uint16_t>(job_.extent.imageSize)));
    } else {
      blocks(0, kMirrorBlocks);
      pair(kCodeNextBank);
      wait(kShortWait);
      blocks(1, blockCount(static_cast<uint16_t>(job_.extent.imageSize)));
    }
    return finish();
  }

 private:
  // Once the line is gone or a signal came, nothing more goes out.
  bool stopped() {
    if (result_ == LinkResult::Ok) result_ = link_.line().lineStatus();
    return result_ != LinkResult::Ok;
  }
  void pair(uint8_t code) {
    if (!stopped()) link_.sendPair(code);
  }
  void wait(uint32_t microseconds) {
    if (!stopped()) link_.line().pause(microseconds);
  }
  void blocks(size_t bank, unsigned count) {
    uint16_t offset = 0;
    for (unsigned k = 0; k < count && !stopped(); ++k) {
      progress_.block();
      offset = link_.sendBlock(job_.buffer.bank[bank], offset);
    }
  }
  LinkResult finish() {
    pair(kCodeEndLoad);
    pair(kCodeEnableTarget);
    progress_.end();
    stopped();
    return result_;
  }

  EmulatorLink& link_;
  const DownloadJob& job_;
  DownloadProgress& progress_;
  LinkResult result_ = LinkResult::Ok;
};

}  // namespace

unsigned blockCount(uint16_t n) {
  const uint32_t bytes = n == 0 ? 65536u : n;
  // Rounds up: 1 and 1,024 bytes give 1 block, 1,025 give 2.
  return (bytes + 1023) / 1024;
}

LinkResult sendImage(EmulatorLink& link, const DownloadJob& job, DownloadProgress& progress) {
  Sequence sequence(link, job, progress);
  if (job.epromType == kLastEpromType) return sequence.twoBank();
  if (!isKnownEpromType(job.epromType)) return LinkResult::InvalidPort;
  return job.mirrorMode ? sequence.mirror() : sequence.normal();
}

}  // namespace tavo
