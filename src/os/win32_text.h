// Text between the program (UTF-8, or the OEM code page where a name is not
// UTF-8, as a DOS tool's saved name would be) and the Win32 API (UTF-16).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo {

// UTF-8 to UTF-16; bytes that are not UTF-8 are read in the OEM code page.
std::wstring wideFromUtf8(std::string_view text);
std::string utf8FromWide(std::wstring_view text);
// The system's words for an error code (GetLastError, WSAGetLastError), in
// lower case without the closing full stop, as a reason follows a colon.
std::string systemErrorText(uint32_t error);

}  // namespace tavo
