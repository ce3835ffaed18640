// What the shell expects of a command: --help, -h and --version. Given alone
// they answer on standard output; with anything else beside them they are
// what the DOS command line makes of them (a file name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo {

enum class LoneRequest : uint8_t {
  None,     // a command line for the run
  Usage,    // --help or -h
  Version,  // --version
};

// What the command tail asks for when it is one of the lone requests and
// nothing else (blanks before it aside).
LoneRequest loneRequest(std::string_view tail);

// The usage text: the command line, the options, the wiring, tavo.set and
// the exit statuses, in lines of at most 80 columns.
std::string_view usageText();

// The program's name and version, one line.
std::string_view versionText();

}  // namespace tavo
