// The run errors and their messages, indexed by error code.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavo {

// Each value is the index of its text in kErrorMessages, so the two lists must keep the same
// order: NotConnected is 6 and selects the seventh entry.
enum class ErrorCode : uint8_t {
  IllegalParameter = 0,
  MultipleEprom = 1,
  Syntax = 2,
  MultiplePort = 3,
  MultipleCommand = 4,
  FileTooLong = 5,
  NotConnected = 6,
  PortNotDefined = 7,
  FileNameNotDefined = 8,
  CommandAndFileName = 9,
  EpromTypeNotDefined = 10,
};

// The size is fixed at 11, so a text left out would still compile and leave an empty message at
// the end.
inline constexpr std::array<std::string_view, 11> kErrorMessages = {
    "Error in command line: illegal parameter(s)\r\n",
    "Error: multiple eprom definition\r\n",
    "Syntax error in command line\r\n",
    "Error: multiple serial port definition\r\n",
    "Error: can't accept multiple commands from group: /R /D /E /F\r\n",
    "Error: file too long for defined type of eprom\r\n",
    "Error: emulator not connected to defined serial port\r\n",
    "Error: serial port not defined\r\n",
    "Error: filename not defined\r\n",
    "Error: can't accept command /R|/D|/E|/F and filename\r\n",
    "Error: EPROM type not defined\r\n",
};

// The index is not range-checked, so pass only the named codes. The view refers to a string
// literal and stays valid.
inline std::string_view errorMessage(ErrorCode code) {
  return kErrorMessages[static_cast<size_t>(code)];
}

}  // namespace tavo
