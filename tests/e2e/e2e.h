// Shared set-up of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/json.h"

namespace tavo::testing {

inline std::vector<uint8_t> patternedImage(size_t size, unsigned seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline std::vector<uint8_t> rom27Settings() {
  std::vector<uint8_t> bytes = {0xF0, 0x02};
  for (char c : std::string("ROM27.bin")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(82, 0x00);
  bytes.insert(bytes.end(), {0x09, 0x00, 0x00, 0x05});
  return bytes;
}

// A scratch directory whose COM port `com` is the simulator.
struct SimRun {
  ScratchDir dir;
  std::map<std::string, std::string> env = quietPorts(dir);
  std::string reportPath;

  explicit SimRun(int com) {
    reportPath = (dir.path() / "report.json").string();
    env["TAVO_COM" + std::to_string(com)] = "sim:" + reportPath;
  }
  RunResult run(const std::vector<std::string>& args) {
    return runTavo(TAVO_BINARY, dir, args, env);
  }
  Json report() const {
    auto parsed = Json::parse(dir.readText("report.json"));
    EXPECT_TRUE(parsed) << "report.json is not JSON";
    return parsed.value_or(Json{});
  }
};

}  // namespace tavo::testing
