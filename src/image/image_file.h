// The image file: raw bytes that become the emulated EPROM from address 0 up.
// Only its length matters; it is sized, checked against the EPROM type and
// loaded into the 128 KB load buffer in 32 KB chunks. Or the assembler's
// output, Intel HEX or S-records (image_records.h): the image is then the
// EPROM's bytes as the records place them, from byte 0 to the highest written.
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

// How the file's bytes become the image.
enum class ImageForm : uint8_t {
  Raw,      // byte for byte
  Records,  // Intel HEX or S-records, placed at their addresses
};

struct ImageExtent {
  uint32_t imageSize = 0;        // 0 when the file cannot be opened or sized, or is empty
  uint32_t imageLastOffset = 0;  // imageSize - 1, meaningful only when imageSize is not 0
  ImageForm form = ImageForm::Raw;
};

// Capacity in bytes of a known EPROM type (1 to 7); 0 for any other value.
uint32_t epromCapacity(EpromType type);

// Sizes the image named by `current`. A failure has printed its message and
// left the size at 0; `printed`, when given, receives the message printed (or
// an empty text), so that a caller can tell how far the output moved on.
// Records are read whole here, placed as the EPROM type of `current` sees
// them (as the 128 KB type where it names none): their size is that of the
// image they make, and records that cannot be loaded are refused here, with
// the read message and a note that names the line.
bool sizeImage(HostServices& host, const SettingsRecord& current, ImageExtent& extent,
               std::string_view* printed = nullptr);

// True when an image of `imageSize` bytes (at least 1) fits the type.
bool checkLength(uint32_t imageSize, EpromType type);

// Fills the type's region of `buffer` and reads the image into it, in the
// form that sizing found: raw bytes behind zero bytes, records behind FFh, as
// an erased EPROM holds it. A failure has printed its message.
bool loadImage(HostServices& host, const SettingsRecord& current, const ImageExtent& extent,
               LoadBuffer& buffer);

}  // namespace tavo
