#include "host/win32_console.h"

#include <windows.h>

#include "host/text_screen.h"
#include "host/win32_text.h"

namespace tavo {

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

HANDLE asHandle(void* handle) {
  return static_cast<HANDLE>(handle);
}

}  // namespace

bool isConsole(void* handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(asHandle(handle), &mode) != 0;
}

bool consoleTooNarrow(void* handle) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  return ::GetConsoleScreenBufferInfo(asHandle(handle), &info) != 0 && info.dwSize.X > 0 &&
         info.dwSize.X < TextScreen::kColumns;
}

bool writeUtf8(void* handle, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (isConsole(handle)) {
    const std::wstring wide = wideFromUtf8(bytes);
    size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      if (!::WriteConsoleW(asHandle(handle), wide.data() + done,
                           static_cast<DWORD>(wide.size() - done), &written, nullptr) ||
          written == 0) {
        return false;
      }
      done += written;
    }
    return true;
  }
  // A pipe or a file: the bytes as they are. A reader that has gone makes
  // the write fail, and the rest is dropped.
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!::WriteFile(asHandle(handle), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                     &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

Win32Console::Win32Console(void* output) : output_(output) {
  DWORD mode = 0;
  if (::GetConsoleMode(asHandle(output_), &mode)) {
    savedOutputMode_ = mode;
    restoreOutputMode_ =
        ::SetConsoleMode(asHandle(output_),
                         mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
}

Win32Console::~Win32Console() {
  restoreEcho();
  if (restoreOutputMode_) ::SetConsoleMode(asHandle(output_), savedOutputMode_);
}

void Win32Console::write(std::string_view bytes) {
  writeUtf8(output_, bytes);
}

void Win32Console::quietEcho() {
  if (restoreEcho_) return;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode) || (mode & ENABLE_ECHO_INPUT) == 0) return;
  savedInputMode_ = mode;
  restoreEcho_ = ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

void Win32Console::restoreEcho() {
  if (!restoreEcho_) return;
  restoreEcho_ = false;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), savedInputMode_);
}

}  // namespace tavo
