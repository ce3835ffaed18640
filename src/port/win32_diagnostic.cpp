// The device notes on Windows: standard error, one write a line, the bytes
// as they are (UTF-8; the console's code page is set to it by the host).
#include <windows.h>

#include <string>

#include "host/note_text.h"
#include "port/serial_device.h"

namespace tavo {

void printDiagnostic(const std::string& line) {
  const std::string text = "tavo: " + escapeControls(line) + "\n";
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace tavo
