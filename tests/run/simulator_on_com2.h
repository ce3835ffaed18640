// The simulator on COM2 for whole runs on the in-memory host: its clock is
// virtual and moves only when the host pauses, so the wire's times are exact.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "port/pace/clock.h"
#include "port/pc_ports.h"
#include "port/sim_device.h"
#include "support/json.h"
#include "support/memory_host.h"

namespace tavo {

struct SimulatorOnCom2 {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SimDevice* sim = nullptr;
  std::unique_ptr<PcPorts> ports;

  explicit SimulatorOnCom2(MemoryHost& host) {
    auto device = std::make_unique<SimDevice>(SimDevice::Options{"", clock, {}, {}});
    sim = device.get();
    ports = std::make_unique<PcPorts>(nullptr, std::move(device), nullptr, nullptr);
    // The pause runs on the clock; the line has drained before it.
    host.onWait = [this](uint32_t us) { clock->advanceMicroseconds(us); };
  }
  SimulatorOnCom2(const SimulatorOnCom2&) = delete;
  SimulatorOnCom2& operator=(const SimulatorOnCom2&) = delete;

  testing::Json report() const {
    return testing::Json::parse(sim->reportJson()).value_or(testing::Json{});
  }
};

}  // namespace tavo
