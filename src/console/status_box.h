// The console face of a run: the help box and the two transfer boxes, fixed
// code page 437 texts, and the four status fields (file, length, EPROM, COM)
// written into a box's File row at fixed columns.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/host_services.h"
#include "image/image_file.h"
#include "settings/settings_record.h"

namespace tavo {

// The box texts: rows of 79 characters, CR LF between rows, none after the last.
std::string_view helpBoxText();
std::string_view transferBoxText(EpromType type);  // 2K variant for the 128 KB type

// The status texts: "?" for anything without a text of its own.
std::string_view epromText(EpromType type);
uint8_t portDigit(PortField port);

void printLength(HostServices& host, uint32_t length);
void writeStatusFields(HostServices& host, uint8_t row, const SettingsRecord& current,
                       uint32_t imageSize);

// Prints the help box, sizes the image again and fills the box's File row;
// the cursor ends where the output ended.
void showHelpBox(HostServices& host, const SettingsRecord& current, ImageExtent& extent);

// Prints the transfer box and fills its File row; returns boxCursor, where the
// cursor stands afterwards (column 79 of the box's bottom row).
CursorPos showTransferBox(HostServices& host, const SettingsRecord& current,
                          const ImageExtent& extent);

}  // namespace tavo
