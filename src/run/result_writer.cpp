/*
 * Gathers what the JSON says beyond the run's own facts, namely the words, the notes and the
 * wiring of the port used, and hands the finished line to the result file. `allows` must come
 * before `write`: its refusal is remembered and stops later writes.
 */
#include "run/result_writer.h"

#include "report/result_json.h"

namespace tavo {

bool ResultWriter::allows(const std::string& imagePath, std::string& why) {
  if (!out_.isTarget(imagePath)) return true;
  refused_ = true;
  why = "--json " + file_ + " is the image " + imagePath +
        ": refused, so that the image is not "
        "written over; name another file";
  return false;
}

bool ResultWriter::write(const RunResult& result, const std::string& device,
                         const std::vector<std::string>& notes, std::string& why) {
  // Reported as success because `allows` has already given its note.
  if (refused_) return true;
  ResultContext context;
  context.arguments = arguments_;
  context.notes = notes;
  if (result.com >= 1 && result.com <= static_cast<int>(wiring_.size())) {
    // COM2 reads entry 1. A run without a port has `com` 0 and leaves the wiring empty and the
    // kind unset.
    const std::string& value = wiring_[static_cast<size_t>(result.com - 1)];
    context.wiring = value.empty() ? device : value;
    if (value.empty()) {
      context.lineKind = WiringKind::Device;
    } else {
      Wiring wiring;
      std::string refusal;
      if (parseWiring(value, wiring, refusal)) context.lineKind = wiring.kind;
    }
  }
  std::string reason;
  if (out_.write(resultLine(result, context), reason)) return true;
  why = "--json " + file_ + " could not be written: " + reason;
  return false;
}

}  // namespace tavo
