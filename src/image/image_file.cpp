#include "image/image_file.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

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
  FileHandle handle = 0;
  if (const FileResult opened = host.openFileToRead(nameOf(current), handle);
      opened != FileResult::Ok) {
    std::string note = openNote(nameOf(current), opened);
    // Help on a fresh machine comes here first: say where the usage text is.
    if (current.command == kHelp) note += "; the help box needs an image, tavo --help does not";
    host.note(note);
    return fail(kOpenFailed);
  }
  uint32_t size = 0;
  if (host.seekEnd(handle, size) != FileResult::Ok) {
    host.note("the size of image file \"" + std::string(nameOf(current)) + "\" could not be taken");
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

bool loadImage(HostServices& host, const SettingsRecord& current, uint32_t imageSize,
               LoadBuffer& buffer) {
  const uint32_t fill =
      isKnownEpromType(current.epromType) ? kTypes[current.epromType].fillBytes : 0;
  for (uint32_t i = 0; i < fill; ++i) buffer.bank[i / kBankBytes][i % kBankBytes] = 0x00;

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
      host.note("reading image file \"" + std::string(nameOf(current)) + "\" failed");
      host.printText(kReadFailed);
      host.closeFile(handle);
      return false;
    }
  }
  host.closeFile(handle);
  return true;
}

}  // namespace tavo
