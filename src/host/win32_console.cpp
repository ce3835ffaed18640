#include "host/win32_console.h"

#include <windows.h>

#include <algorithm>
#include <string>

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

Win32Console::Win32Console(void* output) : output_(output) {}

Win32Console::~Win32Console() {
  restoreEcho();
}

// The renderer's few sequences carried out through the console functions,
// which every Windows console has (one without virtual terminal processing,
// and wine's, among them): CR, LF, CUU/CUD/CUF/CUB, EL and the cursor shown
// or hidden; the text between them goes out as UTF-16.
void Win32Console::write(std::string_view bytes) {
  HANDLE h = asHandle(output_);
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t special = bytes.find_first_of("\r\x1b", i);
    const size_t end = special == std::string_view::npos ? bytes.size() : special;
    if (end > i && !writeUtf8(output_, bytes.substr(i, end - i))) return;
    if (special == std::string_view::npos) return;
    i = special + 1;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(h, &info)) return;
    COORD at = info.dwCursorPosition;
    if (bytes[special] == '\r') {
      at.X = 0;
      ::SetConsoleCursorPosition(h, at);
      continue;
    }
    // ESC [ [?] digits letter
    if (i >= bytes.size() || bytes[i] != '[') continue;
    ++i;
    const bool privateMode = i < bytes.size() && bytes[i] == '?';
    if (privateMode) ++i;
    int count = 0;
    bool digits = false;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') {
      count = count * 10 + (bytes[i] - '0');
      digits = true;
      ++i;
    }
    if (i >= bytes.size()) return;
    const char command = bytes[i++];
    if (!digits) count = 1;
    if (privateMode) {
      if (count == 25 && (command == 'h' || command == 'l')) {
        CONSOLE_CURSOR_INFO cursor{};
        if (::GetConsoleCursorInfo(h, &cursor)) {
          cursor.bVisible = command == 'h';
          ::SetConsoleCursorInfo(h, &cursor);
        }
      }
      continue;
    }
    const SHORT n = static_cast<SHORT>(std::min(count, 0x7FFF));
    switch (command) {
      case 'A':
        at.Y = static_cast<SHORT>(std::max<int>(info.srWindow.Top, at.Y - n));
        break;
      case 'B':
        at.Y = static_cast<SHORT>(std::min<int>(info.dwSize.Y - 1, at.Y + n));
        break;
      case 'C':
        at.X = static_cast<SHORT>(std::min<int>(info.dwSize.X - 1, at.X + n));
        break;
      case 'D':
        at.X = static_cast<SHORT>(std::max<int>(0, at.X - n));
        break;
      case 'K': {
        DWORD done = 0;
        const DWORD length = static_cast<DWORD>(info.dwSize.X - at.X);
        ::FillConsoleOutputCharacterW(h, L' ', length, at, &done);
        ::FillConsoleOutputAttribute(h, info.wAttributes, length, at, &done);
        continue;
      }
      default:
        continue;
    }
    ::SetConsoleCursorPosition(h, at);
  }
}

// While the screen is live: no echo of typed keys, and no wrap at the end of
// a line, so that a glyph written in the last column leaves the cursor
// there, as a VT100 holds it until the next glyph: the renderer's moves
// start from where it thinks they do. Both go back when the screen ends, for
// the notes and the shell after it.
void Win32Console::quietEcho() {
  DWORD output = 0;
  if (!restoreOutputMode_ && ::GetConsoleMode(asHandle(output_), &output)) {
    savedOutputMode_ = output;
    restoreOutputMode_ =
        ::SetConsoleMode(asHandle(output_),
                         (output | ENABLE_PROCESSED_OUTPUT) &
                             ~static_cast<DWORD>(ENABLE_WRAP_AT_EOL_OUTPUT |
                                                 ENABLE_VIRTUAL_TERMINAL_PROCESSING)) != 0;
  }
  if (restoreEcho_) return;
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode) || (mode & ENABLE_ECHO_INPUT) == 0) return;
  savedInputMode_ = mode;
  restoreEcho_ = ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

void Win32Console::restoreEcho() {
  if (restoreOutputMode_) ::SetConsoleMode(asHandle(output_), savedOutputMode_);
  restoreOutputMode_ = false;
  if (!restoreEcho_) return;
  restoreEcho_ = false;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), savedInputMode_);
}

}  // namespace tavo
