// The host on Windows. The console is the DOS text screen kept in memory; on
// a console window every change of it is shown as it happens (win32_console.h),
// and anywhere else (a pipe, a file) the rows the run wrote are written out as
// UTF-8 text when it ends. Files are the system's own (dos_files.h). The
// command tail is the command line after the program's name as it was typed,
// so `tavo /?` needs no quoting in cmd or PowerShell. Waits sleep on a
// waitable timer, checked against the performance counter, so that a pause
// is never shorter than asked; a stop request (Ctrl-C, Ctrl-Break, the
// console closed) cuts them short. A closed pipe never ends the run: what
// cannot be written is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/screen_host.h"

namespace tavo {

struct Win32HostOptions {
  enum class Output : uint8_t {
    Automatic,   // live when the output is a console, else a transcript
    Transcript,  // the written rows at the end, whatever the output is
    Hidden,      // nothing on standard output: it carries the result as JSON
  };
  Output output = Output::Automatic;
  // The program's own words (--watch, --json FILE, ...) at the front of the
  // command line, taken before the DOS command line: not part of the tail.
  size_t programWords = 0;
};

class Win32Host : public ScreenHost {
 public:
  // commandLine is the whole command line, the program's name first.
  Win32Host(std::wstring commandLine, Win32HostOptions options);
  ~Win32Host() override;

  std::string commandTail() override;

 private:
  bool write(Stream stream, std::string_view bytes) override;
  std::string lastWriteError() override;
  void pause(uint32_t microseconds) override;

  std::string tail_;
  void* output_;
  void* error_;
  uint32_t savedCodePage_ = 0;
};

// The command line after the program's name (as Windows reads argv[0]:
// up to the closing quote, or the first blank), blanks before the rest kept.
std::wstring tailOfCommandLine(std::wstring_view commandLine);
// `tail` without its first `words` words (as Windows splits a command line:
// blanks between words, quotes around blanks), the blanks before the rest
// kept.
std::wstring tailAfterWords(std::wstring_view tail, size_t words);

}  // namespace tavo
