/*
 * Decodes the stream with a four-state machine that receive(byte) advances by one byte at a time.
 * A valid pair goes through pairDecoded to apply, which changes the load settings, the target or
 * memory; a block's pair instead routes the following bytes to blockByte until blockDone writes
 * them. A bad complement starts a hunt, which keeps adding to one error found by its index, so no
 * other error may be recorded until the hunt ends. The caller ends the stream with endOfStream, or
 * an open frame goes unreported.
 */
#include "sim/emulator.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tavo {

namespace {

// The codes of the emulator protocol, each sent as a pair with its complement.
constexpr uint8_t kResetPulse = 0x01;     // /R
constexpr uint8_t kDisableTarget = 0x02;  // /D; opens every download
constexpr uint8_t kStartLoad = 0x03;      // second pair of every download
constexpr uint8_t kEndLoad = 0x04;        // first pair after the last block
constexpr uint8_t kEnableTarget = 0x05;   // /E; closes every download
constexpr uint8_t kTwoBank = 0x06;        // third pair of a 128 KB download
constexpr uint8_t kNextBank = 0x07;       // third pair of a normal or mirror download; bank 1
constexpr uint8_t kClear = 0x08;          // /F
constexpr uint8_t kBlock = 0x09;          // opens every block
// Size codes: 0x80 minus the EPROM size in KB (2716 .. 27512).
constexpr std::array<uint8_t, 6> kSizeCodes = {0x7E, 0x7C, 0x78, 0x70, 0x60, 0x40};
constexpr uint8_t kTwoBankSize = 0x40;  // follows 0x06; the 27512's size code

bool isSizeCode(uint8_t code) {
  return std::find(kSizeCodes.begin(), kSizeCodes.end(), code) != kSizeCodes.end();
}

// The range test relies on the codes from 0x01 to 0x09 having no holes.
bool isKnownCode(uint8_t code) {
  return (code >= kResetPulse && code <= kBlock) || isSizeCode(code);
}

std::string hexByte(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

Emulator::Emulator() {
  memory_.fill(0xFF);
}

void Emulator::receive(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) receive(b);
}

void Emulator::receive(uint8_t byte) {
  const uint64_t index = received_++;
  switch (state_) {
    case State::Code:
      code_ = byte;
      frameStart_ = index;
      state_ = State::Complement;
      break;
    case State::Complement:
      if (byte == static_cast<uint8_t>(code_ ^ 0xFF)) {
        pairDecoded();
      } else {
        error(index, "bad complement: " + hexByte(code_) + " followed by " + hexByte(byte));
        huntError_ = errors_.size() - 1;
        skipped_ = 1;  // the code byte
        // The byte that failed as a complement may itself be a code, so it becomes the next
        // candidate: 02 03 FC skips only 02 and decodes the pair 03 FC.
        code_ = byte;
        frameStart_ = index;
        state_ = State::Hunting;
      }
      break;
    case State::Block:
      blockByte(index, byte);
      break;
    case State::Hunting:
      // Only a known code ends a hunt, whereas in step a pair of an unknown code is accepted and
      // left to apply to report.
      if (isKnownCode(code_) && byte == static_cast<uint8_t>(code_ ^ 0xFF)) {
        // Must come before pairDecoded, which may record an error of its own and, without history,
        // clear this one.
        errors_[huntError_].text +=
            "; " + std::to_string(skipped_) + " bytes skipped before the next valid pair";
        pairDecoded();
      } else {
        ++skipped_;
        code_ = byte;
        frameStart_ = index;
      }
      break;
  }
}

void Emulator::endOfStream() {
  switch (state_) {
    case State::Code:
      break;
    case State::Complement:
      error(frameStart_, "frame cut short: code " + hexByte(code_) + " without its complement");
      break;
    case State::Block:
      error(frameStart_, "frame cut short: the block ends after " + std::to_string(2 + blockFill_) +
                             " of " + std::to_string(kBlockFrameSize) + " bytes");
      break;
    case State::Hunting:
      // The extra one is the candidate still held in code_, which skipped_ does not count yet.
      errors_[huntError_].text +=
          "; " + std::to_string(skipped_ + 1) + " bytes skipped to the end of the stream";
      break;
  }
  state_ = State::Code;
}

void Emulator::pairDecoded() {
  state_ = State::Code;
  if (code_ == kBlock) {
    blockFill_ = 0;
    sum_ = 0;
    blockBad_ = false;
    blockAddress_.reset();
    if (loading_) {
      // A size code sent after some blocks can leave the load address past the new size: 3,072 in
      // a 2 KB EPROM becomes 1,024.
      blockAddress_ = loadAddress_ % epromSize_;
    } else {
      error(frameStart_, "block outside a load");
    }
    state_ = State::Block;
    return;
  }
  if (keepHistory_) {
    events_.push_back(Event{Event::Kind::Pair, frameStart_, code_, std::nullopt, false});
  }
  apply(code_);
}

bool Emulator::inLoad(uint8_t code) {
  if (!loading_) error(frameStart_, "code " + hexByte(code) + " outside a load");
  return loading_;
}

void Emulator::apply(uint8_t code) {
  switch (code) {
    case kResetPulse:
    case kEnableTarget:
      target_ = Target::Running;
      return;
    case kDisableTarget:
      target_ = Target::Reset;
      return;
    case kStartLoad:
      // No check for an open load: a second start code begins again at address 0 and leaves memory
      // as it is.
      loading_ = true;
      twoBank_ = false;
      loadAddress_ = 0;
      epromSize_ = kBankSize;
      return;
    case kEndLoad:
      if (inLoad(code)) loading_ = false;
      return;
    case kTwoBank:
      if (inLoad(code)) {
        twoBank_ = true;
        epromSize_ = kMemorySize;
      }
      return;
    case kNextBank:
      // inLoad comes first so that a code outside a load is reported whatever twoBank_ holds;
      // ending a load does not reset that flag.
      if (inLoad(code) && twoBank_) loadAddress_ = kBankSize;
      return;
    case kClear:
      memory_.fill(0xFF);
      return;
    default:
      break;
  }
  if (!isSizeCode(code)) {
    error(frameStart_, "unknown code " + hexByte(code));
    return;
  }
  if (!inLoad(code)) return;
  // Returns before the size is computed, since 0x40 would cut the 128 KB of this mode to 64 KB.
  if (twoBank_) {
    if (code != kTwoBankSize)
      error(frameStart_, "size code " + hexByte(code) + " in two-bank mode");
    return;
  }
  // 0x7E gives 2 * 1,024 = 2,048 bytes.
  epromSize_ = (0x80u - code) * kBlockSize;
}

void Emulator::blockByte(uint64_t index, uint8_t byte) {
  const size_t position = blockFill_++;
  // Each packet takes 257 positions: position 256 is the sum of packet 0, and 257 is the first
  // data byte of packet 1, stored at block_[256].
  const size_t packet = position / (kPacketSize + 1);
  const size_t within = position % (kPacketSize + 1);
  if (within < kPacketSize) {
    block_[packet * kPacketSize + within] = byte;
    sum_ = static_cast<uint8_t>(sum_ + byte);
  } else {
    if (byte != sum_) {
      error(index, "bad sum in packet " + std::to_string(packet + 1) + " of the block at " +
                       std::to_string(frameStart_) + ": " + hexByte(byte) +
                       " sent, the data sum to " + hexByte(sum_));
      blockBad_ = true;
    }
    sum_ = 0;
  }
  if (blockFill_ == kBlockFrameSize - 2) blockDone();
}

void Emulator::blockDone() {
  state_ = State::Code;
  const bool written = blockAddress_.has_value() && !blockBad_;
  // Fits within memory_: the address is a multiple of 1 KB below epromSize_, which is itself a
  // whole number of KB and at most kMemorySize.
  if (written) std::copy(block_.begin(), block_.end(), memory_.begin() + *blockAddress_);
  // Advances after a bad sum too, and wraps: in a 16 KB EPROM, 15,360 is followed by 0.
  if (blockAddress_) loadAddress_ = (*blockAddress_ + kBlockSize) % epromSize_;
  if (keepHistory_) {
    events_.push_back(Event{Event::Kind::Block, frameStart_, kBlock, blockAddress_, written});
  }
}

void Emulator::error(uint64_t index, std::string text) {
  // Unkept, the last error stays alone: a hunt that begins with it adds its count to it.
  if (!keepHistory_) errors_.clear();
  errors_.push_back(Error{index, std::move(text)});
}

// Counts capacity rather than size, as room stays allocated after entries are cleared.
size_t Emulator::historyBytes() const {
  size_t bytes = events_.capacity() * sizeof(Event) + errors_.capacity() * sizeof(Error);
  for (const Error& e : errors_) bytes += e.text.capacity();
  return bytes;
}

}  // namespace tavo
