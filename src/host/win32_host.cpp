#include "host/win32_host.h"

#include <windows.h>

#include <memory>
#include <string_view>
#include <vector>

#include "host/console_host.h"
#include "host/interrupt.h"
#include "host/win32_console.h"
#include "os/win32_text.h"
#include "os/win32_time.h"

namespace tavo {

namespace {

// What DOS hands over at most: the 127 bytes at PSP 0x81 less the CR.
constexpr size_t kTailLimit = 126;
constexpr UINT kUtf8 = 65001;

}  // namespace

std::wstring tailOfCommandLine(std::wstring_view line) {
  size_t i = 0;
  if (!line.empty() && line[0] == L'"') {
    const size_t close = line.find(L'"', 1);
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') ++i;
  }
  return std::wstring(line.substr(i));
}

std::wstring tailAfterWords(std::wstring_view tail, size_t words) {
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  size_t i = 0;
  for (size_t word = 0; word < words; ++word) {
    while (i < tail.size() && blank(tail[i])) ++i;
    bool quoted = false;
    while (i < tail.size() && (quoted || !blank(tail[i]))) {
      if (tail[i] == L'\\') {
        // Backslashes stand for themselves, except an odd run before a quote,
        // whose last one makes the quote a plain character.
        size_t run = 0;
        while (i < tail.size() && tail[i] == L'\\') ++i, ++run;
        if (i < tail.size() && tail[i] == L'"' && run % 2 == 1) ++i;
        continue;
      }
      if (tail[i] == L'"') quoted = !quoted;
      ++i;
    }
  }
  return std::wstring(tail.substr(i));
}

Win32Host::Win32Host(std::wstring commandLine, Win32HostOptions options)
    : tail_(utf8FromWide(tailAfterWords(tailOfCommandLine(commandLine), options.programWords))),
      output_(::GetStdHandle(STD_OUTPUT_HANDLE)),
      error_(::GetStdHandle(STD_ERROR_HANDLE)) {
  if (tail_.size() > kTailLimit) tail_.resize(kTailLimit);
  // UTF-8 for whatever reaches the console as bytes; put back at the end.
  savedCodePage_ = ::GetConsoleOutputCP();
  if (savedCodePage_ != 0) ::SetConsoleOutputCP(kUtf8);

  if (options.output == Win32HostOptions::Output::Hidden) hideOutput();
  if (options.output != Win32HostOptions::Output::Automatic || !isConsole(output_)) return;
  if (consoleTooNarrow(output_)) {
    writeUtf8(error_, "tavo: 80 columns needed, the screen is shown at the end\n");
    return;
  }
  // A process has one console: standard error on a console is this one.
  goLive(std::make_unique<Win32Console>(output_), isConsole(error_));
}

Win32Host::~Win32Host() {
  close();
  if (savedCodePage_ != 0) ::SetConsoleOutputCP(savedCodePage_);
}

std::string Win32Host::commandTail() {
  return tail_;
}

bool Win32Host::write(Stream stream, std::string_view bytes) {
  return writeUtf8(stream == Stream::Output ? output_ : error_, bytes);
}

std::string Win32Host::lastWriteError() {
  return systemErrorText(::GetLastError());
}

void Win32Host::pause(uint32_t microseconds) {
  const uint64_t deadline = win32MonotonicNs() + uint64_t{microseconds} * 1000;
  win32SleepUntilNs(deadline, [] { return pendingSignal() != 0; });
}

// Windows' standard handles are handles, not the lowest free numbers: a
// closed one stays closed, and what is written to it is dropped.
void openStandardDescriptors() {}

std::unique_ptr<ScreenHost> consoleHost(std::vector<std::string>) {
  return std::make_unique<Win32Host>(::GetCommandLineW(), Win32HostOptions{});
}

}  // namespace tavo
