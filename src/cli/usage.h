// What the shell expects of a command: --help, -h and --version. Given alone
// they answer on standard output; with anything else beside them they are
// what the DOS command line makes of them (a file name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

enum class LoneRequest : uint8_t {
  None,     // a command line for the run
  Usage,    // --help or -h
  Version,  // --version
};

// What the command tail asks for when it is one of the lone requests and
// nothing else (blanks before it aside).
LoneRequest loneRequest(std::string_view tail);

// What the program is asked to do, from the words before the run's own
// arguments: "--watch" stands before them and keeps their meaning; "--ports"
// stands alone.
enum class ProgramMode : uint8_t {
  Run,    // one run
  Watch,  // a run, then again each time the image changes
  Ports,  // the list of this machine's serial lines
};

// Takes the program's own word from the front of `args` (the arguments
// without the program's name) and says what it asks for.
ProgramMode takeProgramMode(std::vector<std::string>& args);

// The usage text: the command line, the options, the wiring, tavo.set and
// the exit statuses, in lines of at most 80 columns.
std::string_view usageText();

// The program's name and version, one line.
std::string_view versionText();

}  // namespace tavo
