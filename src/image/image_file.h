// The image file: raw bytes that become the emulated EPROM from address 0 up.
// Only its length matters; it is sized, checked against the EPROM type and
// loaded into the 128 KB load buffer in 32 KB chunks.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "host/host_services.h"
#include "settings/settings_record.h"

namespace tavo {

inline constexpr size_t kBankBytes = 65536;
inline constexpr size_t kBankCount = 2;
inline constexpr uint32_t kLargestImage = 131072;

// Bank 0 holds image bytes 0 to 65,535, bank 1 the rest. Made without
// clearing where it may be (std::make_unique_for_overwrite): a load clears
// all that its type sends before it reads (loadImage), and nothing reads the
// rest, so a run touches only the memory its type needs.
struct LoadBuffer {
  std::array<std::array<uint8_t, kBankBytes>, kBankCount> bank;
};

struct ImageExtent {
  uint32_t imageSize = 0;        // 0 when the file cannot be opened or sized, or is empty
  uint32_t imageLastOffset = 0;  // imageSize - 1, meaningful only when imageSize is not 0
};

// Capacity in bytes of a known EPROM type (1 to 7); 0 for any other value.
uint32_t epromCapacity(EpromType type);

// Sizes the image named by `current`. A failure has printed its message and
// left the size at 0; `printed`, when given, receives the message printed (or
// an empty text), so that a caller can tell how far the output moved on.
bool sizeImage(HostServices& host, const SettingsRecord& current, ImageExtent& extent,
               std::string_view* printed = nullptr);

// True when an image of `imageSize` bytes (at least 1) fits the type.
bool checkLength(uint32_t imageSize, EpromType type);

// Fills the type's region of `buffer` with zero bytes and reads the image into
// it. A failure has printed its message.
bool loadImage(HostServices& host, const SettingsRecord& current, uint32_t imageSize,
               LoadBuffer& buffer);

}  // namespace tavo
