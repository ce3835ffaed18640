// The run's result as one JSON object, for scripts and CI: what the run was
// asked, what it worked on, what went over the line and how it ended. The
// fields are described in doc/tavo-result.schema.json; every field is
// always there, null where the run did not get that far.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "port/wiring.h"
#include "run/run_result.h"

namespace tavo {

// What the program's entry knows around the run.
struct ResultContext {
  std::vector<std::string> arguments;  // the DOS command line's words, as given
  // The run's COM port as it is wired: the TAVO_COMn value, or the
  // platform's own device where it is unset; and the kind of line that
  // value names, none when it cannot be read.
  std::string wiring;
  std::optional<WiringKind> lineKind;
  std::vector<std::string> notes;  // each note written to standard error, after "tavo: "
};

nlohmann::json resultJson(const RunResult& result, const ResultContext& context);

// The object on one line, with its line break: one line of JSON Lines.
std::string resultLine(const RunResult& result, const ResultContext& context);

// The names the JSON gives (also for the port list's JSON).
std::string_view lineKindName(WiringKind kind);

}  // namespace tavo
