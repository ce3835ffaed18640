#include "host/win32_console.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "host/text_screen.h"
#include "os/win32_text.h"

namespace tavo {

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

// A long run of glyphs goes out before the renderer's flush.
constexpr size_t kFlushThreshold = 16384;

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

void Win32Console::text(std::string_view utf8) {
  if (utf8.empty()) return;
  hold(Step::Text, utf8.size());
  text_ += utf8;
  if (text_.size() >= kFlushThreshold) flush();
}

void Win32Console::carriageReturn() {
  hold(Step::CarriageReturn, 1);
}

// With processed output a line feed starts the next line, and on the
// console's bottom line it scrolls the buffer.
void Win32Console::lineFeeds(size_t count) {
  if (count == 0) return;
  hold(Step::Text, count);
  text_.append(count, '\n');
}

void Win32Console::moveUp(size_t count) {
  hold(Step::Up, count);
}

void Win32Console::moveDown(size_t count) {
  hold(Step::Down, count);
}

void Win32Console::moveRight(size_t count) {
  hold(Step::Right, count);
}

void Win32Console::moveLeft(size_t count) {
  hold(Step::Left, count);
}

void Win32Console::eraseToEndOfLine() {
  hold(Step::Erase, 1);
}

void Win32Console::showCursor(bool visible) {
  hold(visible ? Step::Show : Step::Hide, 1);
}

// Text next to text goes out in one write.
void Win32Console::hold(Step step, size_t count) {
  if (step == Step::Text && !held_.empty() && held_.back().step == Step::Text) {
    held_.back().count += count;
    return;
  }
  held_.push_back(Held{step, count});
}

void Win32Console::flush() {
  std::string_view text = text_;
  for (const Held& held : held_) {
    const std::string_view own =
        held.step == Step::Text ? text.substr(0, held.count) : std::string_view{};
    if (held.step == Step::Text) text.remove_prefix(held.count);
    if (!carryOut(held, own)) break;
  }
  held_.clear();
  text_.clear();
}

bool Win32Console::carryOut(Held held, std::string_view text) {
  if (held.step == Step::Text) return writeUtf8(output_, text);
  HANDLE h = asHandle(output_);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(h, &info)) return false;
  COORD at = info.dwCursorPosition;
  const SHORT n = static_cast<SHORT>(std::min<size_t>(held.count, 0x7FFF));
  switch (held.step) {
    case Step::CarriageReturn:
      at.X = 0;
      break;
    case Step::Up:
      at.Y = static_cast<SHORT>(std::max<int>(info.srWindow.Top, at.Y - n));
      break;
    case Step::Down:
      at.Y = static_cast<SHORT>(std::min<int>(info.dwSize.Y - 1, at.Y + n));
      break;
    case Step::Right:
      at.X = static_cast<SHORT>(std::min<int>(info.dwSize.X - 1, at.X + n));
      break;
    case Step::Left:
      at.X = static_cast<SHORT>(std::max<int>(0, at.X - n));
      break;
    case Step::Erase: {
      DWORD done = 0;
      const DWORD length = static_cast<DWORD>(info.dwSize.X - at.X);
      ::FillConsoleOutputCharacterW(h, L' ', length, at, &done);
      ::FillConsoleOutputAttribute(h, info.wAttributes, length, at, &done);
      return true;
    }
    case Step::Show:
    case Step::Hide: {
      CONSOLE_CURSOR_INFO cursor{};
      if (::GetConsoleCursorInfo(h, &cursor)) {
        cursor.bVisible = held.step == Step::Show;
        ::SetConsoleCursorInfo(h, &cursor);
      }
      return true;
    }
    case Step::Text:
      return true;
  }
  ::SetConsoleCursorPosition(h, at);
  return true;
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
