// The run's result, written as JSON to the file --json names: one line per
// run, and with a watch one per load as each load ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "port/wiring.h"
#include "report/result_file.h"
#include "run/run_result.h"

namespace tavo {

class ResultWriter {
 public:
  // `file` as the user gave it (for notes), `arguments` the DOS command
  // line's words, `wiring` the TAVO_COMn values.
  ResultWriter(ResultFile& out, std::string file, std::vector<std::string> arguments,
               WiringValues wiring)
      : out_(out),
        file_(std::move(file)),
        arguments_(std::move(arguments)),
        wiring_(std::move(wiring)) {}

  // The one check of the image: false, with `why` the note, when the JSON
  // would go to the image itself; nothing is written from then on.
  bool allows(const std::string& imagePath, std::string& why);

  // Writes the result of one run or load. `device` is what the run's COM
  // port is wired to, as its line names it (for an unset TAVO_COMn: the
  // platform's own device); `notes` the notes the run wrote. False, with
  // `why` the note, when the line could not be written.
  bool write(const RunResult& result, const std::string& device,
             const std::vector<std::string>& notes, std::string& why);

 private:
  ResultFile& out_;
  std::string file_;
  std::vector<std::string> arguments_;
  WiringValues wiring_;
  bool refused_ = false;  // FILE is the image
};

}  // namespace tavo
