/*
 * Builds the ports from the wiring, then drives either one run or a watch over them, and turns
 * each RunResult into a line of JSON when a result file is open. The lambdas share `ports`,
 * `results` and the host by reference, so a watch can replace the ports between loads and the next
 * call uses the new ones. Ports are finished before a single run's result is written, so that
 * their last notes are in it. The exit status is the run's own, raised to 1 when only the result
 * failed. The port listing is separate and needs no host.
 */
#include "run/program_run.h"

#include <string_view>

#include "host/interrupt.h"
#include "host/note_text.h"
#include "port/system/port_list.h"
#include "run/result_writer.h"
#include "run/run_sequence.h"
#include "run/watch_run.h"

namespace tavo {

int runProgram(ScreenHost& host, const ProgramOptions& options, const WiringValues& wiring,
               const std::vector<std::string>& words, ResultFile* jsonFile,
               const ProgramPlatform& platform) {
  std::unique_ptr<ResultWriter> results;
  RunHooks hooks;
  hooks.foundPath = [&host](std::string_view name) { return host.foundPath(name); };
  hooks.nowNs = platform.nowNs;
  if (jsonFile) {
    host.keepNotes();
    hooks.measure = true;
    results = std::make_unique<ResultWriter>(*jsonFile, *options.json, words, wiring);
    // The run asks this before it sizes the image; false ends it as failed, with the note already
    // given.
    hooks.imageAllowed = [&host, &results](const std::string& path) {
      std::string why;
      if (results->allows(path, why)) return true;
      host.note(why);
      return false;
    };
  }
  // --timeout holds for every line the run (each load of a watch) makes.
  const auto makePorts = [&host, &wiring, &platform, timeoutMs = options.timeoutMs] {
    return PcPorts::fromWiring(
        wiring, pendingSignal, [&host](const std::string& line) { host.reportDiagnostic(line); },
        platform.serialLines, timeoutMs);
  };
  std::unique_ptr<PcPorts> ports = makePorts();
  // One result written; a result that cannot be written fails the run.
  const auto writeResult = [&host, &ports, &results](const RunResult& result) {
    // Looked up at each call, since a watch may have replaced the ports. `takeNotes` hands over
    // the notes that belong to this result.
    const SerialDevice* device = ports->device(result.com);
    std::string why;
    if (results->write(result, device ? device->name() : "", host.takeNotes(), why)) return true;
    host.note(why);
    return false;
  };
  int status = 0;
  if (options.mode == ProgramMode::Watch) {
    const std::unique_ptr<FileWatch> watch = platform.makeWatch();
    WatchLines lines;
    // The reference returned is good only until the ports are next replaced, here or in
    // `loadEnded`, so it must not be kept across loads.
    lines.ports = [&ports, &makePorts]() -> PortIo& {
      if (ports->endedMeanwhile()) {
        ports->finish();
        ports = makePorts();
      }
      return *ports;
    };
    lines.loadEnded = [&ports, &makePorts](int com, bool completed) {
      ports->drain();
      // A line that failed is set up afresh next time, unless later loads
      // build on what it holds.
      const SerialDevice* line = ports->device(com);
      // Completed loads keep their ports, and so does a failed load on a line that keeps state.
      // After any other failure the ports are finished before new ones are made, so the old ones
      // let go first.
      if (completed || (line != nullptr && line->keepsStateAcrossLoads())) return;
      ports->finish();
      ports = makePorts();
    };
    lines.devicePath = [&ports, &platform](int com) { return platform.devicePath(*ports, com); };
    lines.run = hooks;
    bool written = true;
    if (results) {
      lines.loadResult = [&writeResult, &written](const RunResult& result) {
        // `writeResult` stands first so that it runs even after an earlier failure; with the
        // operands swapped, one failed line would silence all later ones.
        written = writeResult(result) && written;
      };
    }
    status = watchRun(host, host, *watch, lines);
    ports->finish();
    // A failing status from the watch itself is kept; only a 0 becomes 1.
    if (!written && status == 0) status = 1;
  } else {
    // Members of the state without an initializer of their own hold indeterminate values until the
    // run sets them.
    auto run = std::make_unique_for_overwrite<RunState>();
    const RunResult result = runSequence(host, *ports, *run, hooks);
    status = result.status;
    // The line's last notes (a report that could not be written) belong to the run.
    ports->finish();
    if (results && !writeResult(result) && status == 0) status = 1;
  }
  return status;
}

int listSerialLines(std::span<const SerialLineFacts> lines, LineLookup& lookup,
                    const WiringValues& wiring, const std::optional<std::string>& json,
                    const ListingOutput& output) {
  std::string why;
  if (json) {
    // `&&` skips the write when the file could not be opened, and `why` then already names the
    // file. After a failed write it holds only the reason, so the name is put in front below.
    const std::unique_ptr<ResultFile> file = openResultFile(*json, {}, why);
    const bool written = file && file->write(portListJson(lines, wiring, lookup), why);
    if (!written) {
      if (file) {
        why = (file->toStandardOutput() ? "standard output" : "--json " + *json) +
              " could not be written: " + why;
      }
      output.err("tavo: " + escapeControls(why) + "\n");
      return 1;
    }
    if (file->toStandardOutput()) return 0;  // the JSON in place of the text
  }
  if (!output.out(portListText(lines, wiring, lookup), why)) {
    output.err("tavo: standard output could not be written: " + why + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tavo
