// A model of the EPROM emulator at the far end of the serial line.
//
// Principles of operation. The emulator only listens: it takes the byte
// stream one byte at a time and never answers. It asserts DSR while the host
// raises both DTR and RTS. The stream is a run of frames with nothing between
// them:
//   - a command pair: the code, then its complement (code XOR 0xFF);
//   - a block: the pair 0x09 0xF6, then four packets, each 256 data bytes
//     followed by their sum modulo 256 (1,030 bytes in all).
//
// Codes and what they do:
//   0x01  reset pulse: the target is reset and released, so it ends running
//   0x02  disable target: reset held on
//   0x05  enable target: reset off, the target runs
//   0x08  clear: all of memory becomes 0xFF
//   0x03  starts a load: load address 0, EPROM size 64 KB, one bank
//   0x7E 0x7C 0x78 0x70 0x60 0x40
//         size codes (0x80 minus the size in KB: 2, 4, 8, 16, 32, 64 KB); in a
//         load they set the EPROM size
//   0x06  in a load: the 128 KB two-bank mode (EPROM size 128 KB); the size
//         code 0x40 that follows in this mode is taken and changes nothing
//   0x07  in a two-bank load: moves the load address to bank 1 (65,536); in a
//         one-bank load it selects bank 0 and changes nothing, as the normal
//         and mirror sequences send it before any block
//   0x04  ends the load
//   0x09  opens a block
//
// Memory is 131,072 bytes, 0xFF at power-up. The target runs at power-up.
// Each block of a load is written at the load address, which then moves on
// by 1 KB and wraps within the EPROM size. A load without a size code covers
// 64 KB, the most one bank holds: the 64 blocks of a mirror-mode download of
// a 2716 fill the first 64 KB with 32 copies of its 2 KB.
//
// Protocol errors are recorded with the index of the stream byte where they
// were seen, and decoding goes on:
//   - bad complement: the code byte is dropped and the emulator hunts for the
//     next valid pair of a known code, skipping bytes one by one; the error's
//     text gets the number of bytes skipped;
//   - bad sum: the block is not written, but the load address moves on, so
//     later blocks land where they belong (index: the sum byte);
//   - unknown code: the pair is skipped;
//   - a block outside a load: its 1,030 bytes are taken and not written;
//   - 0x04, 0x06, 0x07 or a size code outside a load, or a size code other
//     than 0x40 in two-bank mode: ignored;
//   - a frame cut short at the end of the stream (endOfStream()).
// Decoded frames are kept as events, in the order in which they ended. Where
// nothing is to show them (keepHistory(false)), neither events nor errors
// are kept beyond the one a hunt is still counting for, so that an emulator
// fed load after load holds its memory and little else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavo {

class Emulator {
 public:
  static constexpr size_t kMemorySize = 131'072;
  static constexpr uint32_t kBankSize = 65'536;
  static constexpr uint32_t kBlockSize = 1'024;
  static constexpr size_t kPacketSize = 256;
  static constexpr size_t kBlockFrameSize = 2 + 4 * (kPacketSize + 1);  // 1,030

  enum class Target : uint8_t { Running, Reset };

  struct Event {
    enum class Kind : uint8_t { Pair, Block };
    Kind kind = Kind::Pair;
    uint64_t index = 0;               // stream index of the frame's first byte
    uint8_t code = 0;                 // pairs: the code
    std::optional<uint32_t> address;  // blocks: the load address; none outside a load
    bool written = false;             // blocks: memory took the data
  };

  struct Error {
    uint64_t index = 0;  // stream index of the byte where the fault was seen
    std::string text;
  };

  Emulator();

  void receive(uint8_t byte);
  void receive(std::span<const uint8_t> bytes);
  // The stream has ended: a frame still open was cut short.
  void endOfStream();

  bool dsr(bool dtr, bool rts) const { return dtr && rts; }
  void keepHistory(bool keep) { keepHistory_ = keep; }
  // The memory the events and errors take.
  size_t historyBytes() const;

  std::span<const uint8_t> memory() const { return memory_; }
  Target target() const { return target_; }
  bool loading() const { return loading_; }
  uint32_t epromSize() const { return epromSize_; }
  bool twoBank() const { return twoBank_; }
  uint64_t bytesReceived() const { return received_; }
  const std::vector<Event>& events() const { return events_; }
  const std::vector<Error>& errors() const { return errors_; }

 private:
  enum class State : uint8_t { Code, Complement, Block, Hunting };

  void pairDecoded();
  void apply(uint8_t code);
  void blockByte(uint64_t index, uint8_t byte);
  void blockDone();
  bool inLoad(uint8_t code);
  void error(uint64_t index, std::string text);

  std::array<uint8_t, kMemorySize> memory_;
  Target target_ = Target::Running;
  bool loading_ = false;
  bool twoBank_ = false;
  uint32_t loadAddress_ = 0;
  uint32_t epromSize_ = kBankSize;

  State state_ = State::Code;
  uint64_t received_ = 0;
  uint8_t code_ = 0;         // the code byte of the frame being decoded
  uint64_t frameStart_ = 0;  // its index
  size_t blockFill_ = 0;     // bytes of the block taken after its pair
  uint8_t sum_ = 0;          // of the packet being taken
  bool blockBad_ = false;    // a packet's sum did not match
  std::optional<uint32_t> blockAddress_;
  std::array<uint8_t, kBlockSize> block_{};
  size_t huntError_ = 0;  // the error whose text gets the skipped count
  uint64_t skipped_ = 0;

  bool keepHistory_ = true;
  std::vector<Event> events_;
  std::vector<Error> errors_;
};

}  // namespace tavo
