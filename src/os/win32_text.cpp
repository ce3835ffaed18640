/*
 * Each conversion calls the API twice, first without a buffer to learn the length, then to fill a
 * string of that size. Lengths are passed explicitly, so the views need no terminator.
 * systemErrorText puts the system's message through utf8FromWide, then trims it.
 */
#include "os/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <cctype>

namespace tavo {

std::wstring wideFromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  UINT codePage = CP_UTF8;
  // MB_ERR_INVALID_CHARS makes malformed UTF-8 return 0, which is what selects the OEM code page
  // below; without it, bad bytes would be replaced or dropped unnoticed.
  int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) {
    codePage = CP_OEMCP;
    length = ::MultiByteToWideChar(CP_OEMCP, 0, text.data(), size, nullptr, 0);
  }
  std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
  if (length > 0) ::MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  }
  return out;
}

std::string systemErrorText(uint32_t error) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence the LocalFree below; inserts stay unexpanded because no
  // arguments are given.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) text = utf8FromWide({buffer, length});
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() &&
         (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(error);
  // Only a capital followed by a small letter is lowered: "Access" becomes "access", but an
  // acronym such as "DNS" stays.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace tavo
