// Shared set-up of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/json.h"

namespace tavo::testing {

// Fills the image from a linear congruential generator modulo 2^32, so the same size and seed give
// the same bytes in every run. With equal seeds, a shorter image is a prefix of a longer one.
inline std::vector<uint8_t> patternedImage(size_t size, unsigned seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, the lowest byte every 256 steps. Bits 16 to
    // 23 avoid that, so data landing one block off does not match by accident.
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The 86-byte record: a little-endian port field (0x02F0 for COM2), the name zero-padded up to
// offset 82, its length 9, two zeros and the type, 5 for a 27256. Tests patch or read it by
// offset.
inline std::vector<uint8_t> rom27Settings() {
  std::vector<uint8_t> bytes = {0xF0, 0x02};
  for (char c : std::string("ROM27.bin")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(82, 0x00);
  bytes.insert(bytes.end(), {0x09, 0x00, 0x00, 0x05});
  return bytes;
}

// The help box as a user sees it, with ROM27.bin (20,000 bytes) as a 27256 on COM2.
inline const std::u32string kHelpRows[10] = {
    U"┌────────────────────────────────────────────────────────────────────────┬────┐",
    U"│ syntax: TAVO [[path] filename[.ext]] [/type] [/n] [/R|/D|/E|/F|/?]     │ V1 │",
    U"├──────────────────────────────────────────┬─────────────────────────────┴────┤",
    U"│ default .ext=.BIN                        │  R = Reset pulse 0.5 sec         │",
    U"│ type = [27]16|32|64|128|256|512|010|101  │  D = Disable target (reset on)   │",
    U"│    n = COM port (1|2|3|4)                │  E = Enable target (reset off)   │",
    U"│    ? = this message                      │  F = Clear emulator (all FFs)    │",
    U"├──────────────────────────────────────────┼────────────┬──────────────┬──────┤",
    U"│ File: ROM27.bin                          │ Len: 20000 │ EPROM: 27256 │ COM2 │",
    U"└──────────────────────────────────────────┴────────────┴──────────────┴──────┘",
};

// A scratch directory whose COM port `com` is the simulator.
struct SimRun {
  ScratchDir dir;
  // Built from `dir`, so it must stay declared after it.
  std::map<std::string, std::string> env = quietPorts(dir);
  std::string reportPath;

  explicit SimRun(int com) {
    reportPath = (dir.path() / "report.json").string();
    env["TAVO_COM" + std::to_string(com)] = "sim:" + reportPath;
  }
  RunResult run(const std::vector<std::string>& args) {
    return runTavo(TAVO_BINARY, dir, args, env);
  }
  // Needs a completed run. A parse failure is recorded but does not stop the test, which goes on
  // with an empty value.
  Json report() const {
    auto parsed = Json::parse(dir.readText("report.json"));
    EXPECT_TRUE(parsed) << "report.json is not JSON";
    return parsed.value_or(Json{});
  }
};

}  // namespace tavo::testing
