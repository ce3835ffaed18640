// The program's own cost of a download, without the line: a full 128 KB
// download as a 27010 through the in-memory host and an unpaced simulator,
// CPU time per run.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "port/pc_ports.h"
#include "port/sim_device.h"
#include "run/run_sequence.h"
#include "support/memory_host.h"

namespace {

void fullDownload(benchmark::State& state, uint32_t imageBytes, const char* typeOption) {
  std::vector<uint8_t> image(imageBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  auto run = std::make_unique<tavo::RunState>();
  for (auto _ : state) {
    tavo::MemoryHost host;
    host.files["IMG.bin"].bytes = image;
    host.tail = std::string(" IMG ") + typeOption + " /2";
    tavo::PcPorts ports(nullptr, tavo::SimDevice::unpaced(""), nullptr, nullptr);
    *run = tavo::RunState{};
    const int status = tavo::runSequence(host, ports, *run).status;
    ports.finish();
    if (status != 0) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(host.files);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * imageBytes);
}

void BM_Download128K(benchmark::State& state) {
  fullDownload(state, 131072, "/27010");
}
void BM_Download32K(benchmark::State& state) {
  fullDownload(state, 32768, "/27256");
}

BENCHMARK(BM_Download128K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download32K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
