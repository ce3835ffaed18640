#include "image/image_file.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_records.h"

namespace tavo {

namespace {

constexpr std::string_view kOpenFailed = "Error reading binary file: file does not exist\r\n";
// Starts with a line break: it follows the transfer box, whose bottom line has none.
constexpr std::string_view kReadFailed = "\r\nError reading file\r\n";

constexpr size_t kChunkBytes = 32768;
constexpr size_t kChunkCount = 4;

// Per EPROM type, index 1 to 7: capacity, and how much of the load buffer is
// cleared before the read (all that a download of that type sends).
struct TypeInfo {
  uint32_t capacity;
  uint32_t fillBytes;
};
constexpr std::array<TypeInfo, kLastEpromType + 1> kTypes = {{
    {0, 0},              // no type
    {0x800, 0x8000},     // 2716
    {0x1000, 0x8000},    // 2732
    {0x2000, 0x8000},    // 2764
    {0x4000, 0x8000},    // 27128
    {0x8000, 0x8000},    // 27256
    {0x10000, 0x10000},  // 27512
    {0x20000, 0x20000},  // 27010 / 27101
}};

std::string_view nameOf(const SettingsRecord& current) {
  return std::string_view(reinterpret_cast<const char*>(current.fileName.data()),
                          fileNameLength(current));
}

// What the screen's "file does not exist" leaves out: the name looked up, and
// whether the file is missing or there but refused, with the reason the host
// knows; where it knows none, none is guessed.
std::string openNote(std::string_view name, FileResult result) {
  if (name.empty()) return "no image file named, on the command line or in tavo.set";
  const std::string file = "image file \"" + std::string(name) + "\"";
  const std::string refused = file + " cannot be opened for reading";
  switch (result) {
    case FileResult::NotFound:
      return file + " not found (looked up from the current directory, case ignored)";
    case FileResult::Unreadable:
      return refused + ": no read permission (chmod u+r, or ask its owner)";
    case FileResult::Directory:
      return refused + ": it is a directory";
    case FileResult::NotOrdinary:
      return refused + ": not an ordinary file (a device, a FIFO or a socket), never opened";
    case FileResult::PathRefused:
      return refused + ": a directory on its path may not be searched (no search permission)";
    case FileResult::DeviceName:
      return file + " is not opened: DOS and Windows take the name for a device (CON, PRN, " +
             "AUX, NUL, COM1 to COM9, LPT1 to LPT9, whatever the extension)";
    default:
      return refused;
  }
}

std::string readFailedNote(std::string_view name) {
  return "reading image file \"" + std::string(name) + "\" failed";
}

// The EPROM the records are placed for: the type's, or the largest where the
// run names none (it is refused for that later).
uint32_t placingCapacity(EpromType type) {
  return isKnownEpromType(type) ? kTypes[type].capacity : kLargestImage;
}

RecordBanks banksOf(std::span<uint8_t> bytes) {
  const size_t first = std::min(bytes.size(), kBankBytes);
  return {bytes.first(first), bytes.subspan(first)};
}

// Reads on from the handle's position into the reader, a piece at a time,
// until the file ends or the reader needs no more; `total` counts the bytes.
FileResult feed(HostServices& host, FileHandle handle, RecordReader& reader,
                std::vector<uint8_t>& piece, size_t& total) {
  for (;;) {
    size_t count = 0;
    if (const FileResult read = host.readFile(handle, piece, count); read != FileResult::Ok) {
      return read;
    }
    total += count;
    if (count == 0) {
      reader.finish();
      return FileResult::Ok;
    }
    if (!reader.take(std::span<const uint8_t>(piece.data(), std::min(count, piece.size())))) {
      return FileResult::Ok;
    }
  }
}

// A conflict names the line that gave the byte its first value: the file is
// read once more, only where that takes place.
void nameEarlierLine(HostServices& host, std::string_view name, uint32_t capacity,
                     RecordRefusal& refusal) {
  if (refusal.fault != RecordFault::Conflict) return;
  FileHandle handle = 0;
  if (host.openFileToRead(name, handle) != FileResult::Ok) return;
  RecordReader locating = RecordReader::locating(capacity, refusal.offset);
  std::vector<uint8_t> piece(kChunkBytes);
  size_t total = 0;
  if (feed(host, handle, locating, piece, total) == FileResult::Ok &&
      locating.locatedLine() < refusal.line) {
    refusal.earlierLine = locating.locatedLine();
  }
  host.closeFile(handle);
}

std::string refusalNote(std::string_view name, bool named, const RecordRefusal& refusal) {
  return "image file \"" + std::string(name) + "\"" + (named ? "" : ", read as records") + ": " +
         describeRefusal(refusal);
}

}  // namespace

uint32_t epromCapacity(EpromType type) {
  return isKnownEpromType(type) ? kTypes[type].capacity : 0;
}

bool sizeImage(HostServices& host, const SettingsRecord& current, ImageExtent& extent,
               std::string_view* printed) {
  extent = ImageExtent{};
  if (printed) *printed = {};
  auto fail = [&](std::string_view message) {
    host.printText(message);
    if (printed) *printed = message;
    return false;
  };
  const std::string_view name = nameOf(current);
  FileHandle handle = 0;
  if (const FileResult opened = host.openFileToRead(name, handle); opened != FileResult::Ok) {
    std::string note = openNote(name, opened);
    // Help on a fresh machine comes here first: say where the usage text is.
    if (current.command == kHelp) note += "; the help box needs an image, tavo --help does not";
    host.note(note);
    return fail(kOpenFailed);
  }

  // Records, where the name says so or the content turns out to be; raw
  // bytes are told from their first line, so that only a piece is read.
  const bool named = namesRecordFile(name);
  const uint32_t capacity = placingCapacity(current.epromType);
  std::vector<uint8_t> placed(capacity);
  RecordReader reader(capacity, banksOf(placed));
  std::vector<uint8_t> piece(kChunkBytes);
  size_t total = 0;
  const bool read = feed(host, handle, reader, piece, total) == FileResult::Ok;
  if (!read && named) {
    host.note(readFailedNote(name));
    fail(kReadFailed);
    host.closeFile(handle);
    return false;
  }
  // A file that cannot be read is sized as raw bytes are, without reading:
  // its load then fails as theirs does.
  if (read && total != 0 && (named || reader.areRecords())) {
    host.closeFile(handle);
    if (std::optional<RecordRefusal> refusal = reader.refusal()) {
      nameEarlierLine(host, name, capacity, *refusal);
      host.note(refusalNote(name, named, *refusal));
      return fail(kReadFailed);
    }
    extent.imageSize = reader.imageSize();
    extent.imageLastOffset = extent.imageSize - 1;
    extent.form = ImageForm::Records;
    return true;
  }

  uint32_t size = 0;
  if (host.seekEnd(handle, size) != FileResult::Ok) {
    host.note("the size of image file \"" + std::string(name) + "\" could not be taken");
    fail(kReadFailed);
    host.closeFile(handle);
    return false;
  }
  extent.imageSize = size;
  extent.imageLastOffset = size - 1;  // wraps for an empty file; unused then
  host.closeFile(handle);
  return true;
}

bool checkLength(uint32_t imageSize, EpromType type) {
  const uint32_t last = imageSize - 1;
  if (last >= 0x20000) return false;
  // From the largest type down: each type passes once the image is known to be
  // within its capacity.
  constexpr std::array<uint32_t, 6> kLimits = {0x10000, 0x8000, 0x4000, 0x2000, 0x1000, 0x800};
  EpromType passing = 7;
  for (uint32_t limit : kLimits) {
    if (type == passing) return true;
    if (last >= limit) return false;
    --passing;
  }
  return type == passing;
}

namespace {

// The records again, as sizing read them, now placed in the load buffer for
// the run's type. A file changed since into one that cannot be loaded is
// refused as sizing would have refused it.
bool loadRecords(HostServices& host, const SettingsRecord& current, LoadBuffer& buffer) {
  const std::string_view name = nameOf(current);
  FileHandle handle = 0;
  if (const FileResult opened = host.openFileToRead(name, handle); opened != FileResult::Ok) {
    host.note(openNote(name, opened));
    host.printText(kReadFailed);
    return false;
  }
  const uint32_t capacity = placingCapacity(current.epromType);
  RecordReader reader(capacity,
                      {std::span<uint8_t>(buffer.bank[0]), std::span<uint8_t>(buffer.bank[1])});
  std::vector<uint8_t> piece(kChunkBytes);
  size_t total = 0;
  const FileResult read = feed(host, handle, reader, piece, total);
  host.closeFile(handle);
  if (read != FileResult::Ok) {
    host.note(readFailedNote(name));
    host.printText(kReadFailed);
    return false;
  }
  if (std::optional<RecordRefusal> refusal = reader.refusal()) {
    nameEarlierLine(host, name, capacity, *refusal);
    host.note(refusalNote(name, namesRecordFile(name), *refusal));
    host.printText(kReadFailed);
    return false;
  }
  return true;
}

}  // namespace

bool loadImage(HostServices& host, const SettingsRecord& current, const ImageExtent& extent,
               LoadBuffer& buffer) {
  const uint32_t fill =
      isKnownEpromType(current.epromType) ? kTypes[current.epromType].fillBytes : 0;
  // Bytes that no record writes are those of an erased EPROM.
  const uint8_t fillByte = extent.form == ImageForm::Records ? 0xFF : 0x00;
  for (uint32_t i = 0; i < fill; ++i) buffer.bank[i / kBankBytes][i % kBankBytes] = fillByte;
  if (extent.form == ImageForm::Records) return loadRecords(host, current, buffer);

  const uint32_t imageSize = extent.imageSize;
  FileHandle handle = 0;
  if (const FileResult opened = host.openFileToRead(nameOf(current), handle);
      opened != FileResult::Ok) {
    host.note(openNote(nameOf(current), opened));
    host.printText(kReadFailed);
    return false;
  }
  for (size_t chunk = 0; chunk < kChunkCount; ++chunk) {
    // Chunk n (from 1) is read when the image reaches its start; the file may
    // have changed since it was sized, so the count read does not decide.
    if (chunk != 0 && imageSize < chunk * kChunkBytes) break;
    const size_t offset = chunk * kChunkBytes;
    std::span<uint8_t> into(buffer.bank[offset / kBankBytes].data() + offset % kBankBytes,
                            kChunkBytes);
    size_t count = 0;
    if (host.readFile(handle, into, count) != FileResult::Ok) {
      host.note(readFailedNote(nameOf(current)));
      host.printText(kReadFailed);
      host.closeFile(handle);
      return false;
    }
  }
  host.closeFile(handle);
  return true;
}

}  // namespace tavo
