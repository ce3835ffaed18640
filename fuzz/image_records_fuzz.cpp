// The record reader on any file. The first byte picks the EPROM (2 KB to
// 128 KB), the second the size of the pieces the file comes in; the rest is
// the file. Whatever it holds: the reading in pieces is the reading whole;
// the image never reaches past the EPROM, and nothing is placed past its
// size; an accepted image read back from its own bytes, written out as
// Intel HEX, is the same image; a refusal names its line, and a conflict the
// line before it that gave the byte its value; and the image file, sized and
// loaded through the in-memory host under a record name and a raw one, is
// what the reader made, or raw bytes byte for byte. A violation traps, so
// that libFuzzer keeps the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "image/image_records.h"
#include "support/memory_host.h"

namespace {

using tavo::RecordReader;
using tavo::RecordRefusal;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Reading {
  std::vector<uint8_t> memory;
  bool areRecords = false;
  std::optional<RecordRefusal> refusal;
  uint32_t imageSize = 0;
};

Reading read(std::span<const uint8_t> file, uint32_t capacity, size_t piece, uint8_t fill) {
  Reading out;
  out.memory.assign(capacity, fill);
  const size_t first = std::min<size_t>(capacity, 65536);
  RecordReader reader(capacity, {std::span<uint8_t>(out.memory.data(), first),
                                 std::span<uint8_t>(out.memory.data() + first, capacity - first)});
  bool more = true;
  for (size_t at = 0; at < file.size() && more; at += piece) {
    more = reader.take(file.subspan(at, std::min(piece, file.size() - at)));
  }
  if (more) reader.finish();
  out.areRecords = reader.areRecords();
  out.refusal = reader.refusal();
  out.imageSize = reader.imageSize();
  return out;
}

bool sameRefusal(const std::optional<RecordRefusal>& a, const std::optional<RecordRefusal>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->fault == b->fault && a->line == b->line && a->address == b->address &&
                tavo::describeRefusal(*a) == tavo::describeRefusal(*b));
}

std::string hexByte(uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[b >> 4], kHex[b & 0xF]};
}

std::string intelLine(uint8_t type, uint16_t address, std::span<const uint8_t> data) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  std::string line = ":";
  for (uint8_t b : bytes) line += hexByte(b);
  return line + "\n";
}

// The written bytes (`written[i]`) as Intel HEX at their offsets.
std::vector<uint8_t> asIntelHex(const std::vector<uint8_t>& memory,
                                const std::vector<bool>& written) {
  std::string text;
  uint32_t bank = 0xFFFFFFFF;
  for (uint32_t at = 0; at < memory.size();) {
    if (!written[at]) {
      ++at;
      continue;
    }
    uint32_t end = at;
    while (end < memory.size() && written[end] && end - at < 32 && (end >> 16) == (at >> 16)) ++end;
    if ((at >> 16) != bank) {
      bank = at >> 16;
      const uint8_t upper[] = {static_cast<uint8_t>(bank >> 8), static_cast<uint8_t>(bank)};
      text += intelLine(0x04, 0, upper);
    }
    text += intelLine(0x00, static_cast<uint16_t>(at),
                      std::span<const uint8_t>(memory.data() + at, end - at));
    at = end;
  }
  text += ":00000001FF\n";
  return {text.begin(), text.end()};
}

constexpr tavo::EpromType kTypeOf[] = {1, 2, 3, 4, 5, 6, 7};

void checkImageFile(std::span<const uint8_t> file, uint8_t pick, const Reading& whole) {
  const tavo::EpromType type = kTypeOf[pick];
  const uint32_t capacity = tavo::epromCapacity(type);
  for (const char* name : {"F.hex", "F.bin"}) {
    const bool named = std::string(name) == "F.hex";
    tavo::MemoryHost host;
    host.files[name].bytes.assign(file.begin(), file.end());
    tavo::SettingsRecord current;
    std::copy(name, name + 5, current.fileName.begin());
    current.nameLength = 5;
    current.epromType = type;
    tavo::ImageExtent extent;
    const bool sized = tavo::sizeImage(host, current, extent);
    require(host.openHandles() == 0);
    const bool records = !file.empty() && (named || whole.areRecords);
    if (!records) {
      require(sized && extent.form == tavo::ImageForm::Raw && extent.imageSize == file.size());
      continue;
    }
    require(sized == !whole.refusal);
    if (!sized) {
      require(extent.imageSize == 0 && host.notes.size() == 1);
      continue;
    }
    require(extent.form == tavo::ImageForm::Records && extent.imageSize == whole.imageSize);
    auto buffer = std::make_unique<tavo::LoadBuffer>();
    require(tavo::loadImage(host, current, extent, *buffer));
    require(host.openHandles() == 0);
    for (uint32_t i = 0; i < capacity; ++i) {
      const uint8_t expected = whole.memory[i];
      require(buffer->bank[i >> 16][i & 0xFFFF] == expected);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0] % 7;
  const uint32_t capacity = 0x800u << pick;
  const size_t piece = data[1] == 0 ? size : data[1];
  const std::span<const uint8_t> file(data + 2, size - 2);

  // Filled with FFh as a load fills it, and with 00h: the bytes that differ
  // are those no record wrote.
  const Reading whole = read(file, capacity, std::max<size_t>(file.size(), 1), 0xFF);
  const Reading pieces = read(file, capacity, piece, 0xFF);
  const Reading zeros = read(file, capacity, piece, 0x00);
  require(pieces.memory == whole.memory && pieces.imageSize == whole.imageSize &&
          pieces.areRecords == whole.areRecords && sameRefusal(pieces.refusal, whole.refusal));
  require(whole.imageSize <= capacity);
  if (whole.refusal) {
    require(whole.refusal->line >= 1);
    require(tavo::describeRefusal(*whole.refusal).rfind("line ", 0) == 0);
  } else {
    require(whole.areRecords && whole.imageSize >= 1);
  }
  if (!whole.areRecords) require(whole.refusal.has_value());

  if (whole.refusal && whole.refusal->fault == tavo::RecordFault::Conflict) {
    RecordReader locating = RecordReader::locating(capacity, whole.refusal->offset);
    if (locating.take(file)) locating.finish();
    require(locating.locatedLine() >= 1 && locating.locatedLine() < whole.refusal->line);
  }

  if (!whole.refusal) {
    std::vector<bool> written(capacity);
    for (uint32_t i = 0; i < capacity; ++i) {
      written[i] = whole.memory[i] == zeros.memory[i];
      require(!written[i] || i < whole.imageSize);
    }
    require(written[whole.imageSize - 1]);
    const std::vector<uint8_t> again = asIntelHex(whole.memory, written);
    const Reading back = read(again, capacity, again.size(), 0xFF);
    require(!back.refusal && back.imageSize == whole.imageSize && back.memory == whole.memory);
  }
  checkImageFile(file, pick, whole);
  return 0;
}
