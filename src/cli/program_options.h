// The program's own words: long options that stand before the DOS command
// line and say what the program does around it (watch the image, write the
// result as JSON, bound a line that takes nothing, list the serial lines).
// Everything from the first word that is not one of them on is the DOS
// command line, read as the design reads it (a word like "--jsn" is a file
// name there).
//
//   tavo [--watch] [--json FILE] [--timeout SECONDS] [DOS command line]
//   tavo --ports [--json [FILE]]
//
// Each may be given once, in any order; "--json=FILE" and "--timeout=S" are
// the same as the two-word forms. FILE "-" is standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo {

// What the program is asked to do.
enum class ProgramMode : uint8_t {
  Run,    // one run
  Watch,  // a run, then again each time the image changes
  Ports,  // the list of this machine's serial lines
};

// The longest time limit taken: a day, far beyond any download.
inline constexpr uint32_t kLongestTimeoutMs = 86'400'000;

struct ProgramOptions {
  ProgramMode mode = ProgramMode::Run;
  // Where the result goes as JSON: a path, or "-" for standard output.
  // With --ports and no FILE, standard output.
  std::optional<std::string> json;
  // --timeout, in milliseconds (at least 1): a line that takes no byte for
  // that long is taken as lost. None: the line is waited for as long as it
  // takes.
  std::optional<uint32_t> timeoutMs;
};

// Takes the program's words from the front of `args` (the arguments without
// the program's name) into `options`. False, with `refusal` the reason in one
// line, when one of them is malformed, given twice, or combined with what it
// cannot go with; `args` is then left as it was.
bool takeProgramOptions(std::vector<std::string>& args, ProgramOptions& options,
                        std::string& refusal);

}  // namespace tavo
