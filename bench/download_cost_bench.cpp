// The program's own cost of a download, without the line: a full 128 KB
// download as a 27010 through the in-memory host and an unpaced simulator,
// CPU time per run. And the reading of the assembler's output: a 128 KB
// image from its Intel HEX (about 360 KB), sized and loaded as a run does
// before the line is set up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "port/pc_ports.h"
#include "port/sim_device.h"
#include "run/run_sequence.h"
#include "support/memory_host.h"

namespace {

// Runs one complete download per iteration and reports throughput in image bytes, not in the
// larger number of bytes that goes over the line. The caller must pair imageBytes with a matching
// typeOption, since nothing here checks one against the other.
void fullDownload(benchmark::State& state, uint32_t imageBytes, const char* typeOption) {
  std::vector<uint8_t> image(imageBytes);
  // 31 is odd, so each 256-byte stretch holds every byte value once: 7, 38, 69 and so on. The
  // pattern then repeats.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  auto run = std::make_unique<tavo::RunState>();
  for (auto _ : state) {
    // A new host for each iteration keeps files left by one run from reaching the next. Building
    // it and copying the image in therefore count in the measured time.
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

// 16 data bytes a record, CR LF, a linear address record for each 64 KB.
std::vector<uint8_t> hexOf(const std::vector<uint8_t>& image) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Appends one record as text. The sum covers count, address, type and data modulo 256, and the
  // last byte brings the total to zero: the address record for 0x10000 sums to 2 + 4 + 1 = 7, so
  // it ends in F9.
  auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    auto put = [&](uint8_t b) {
      text += kHex[b >> 4];
      text += kHex[b & 0xF];
    };
    text += ':';
    put(static_cast<uint8_t>(count));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (size_t i = 0; i < count; ++i) {
      put(data[i]);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    put(static_cast<uint8_t>(0x100 - sum));
    text += "\r\n";
  };
  // Each record takes a full 16 bytes, so the image size must be a multiple of 16.
  for (size_t at = 0; at < image.size(); at += 16) {
    // True at offset 0 too, so 128 KB gets two address records. The cast below then keeps only the
    // low 16 bits: 0x10010 is written as 0010.
    if (at % 0x10000 == 0) {
      const uint8_t upper[] = {0x00, static_cast<uint8_t>(at >> 16)};
      record(0x04, 0, upper, 2);
    }
    record(0x00, static_cast<uint16_t>(at), image.data() + at, 16);
  }
  record(0x01, 0, nullptr, 0);
  return {text.begin(), text.end()};
}

void BM_SizeAndLoadHex128K(benchmark::State& state) {
  std::vector<uint8_t> image(131072);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
  // Host and HEX text are made once, outside the timed loop, so only sizing and loading are
  // measured.
  tavo::MemoryHost host;
  host.files["IMG.hex"].bytes = hexOf(image);
  tavo::SettingsRecord current;
  const std::string name = "IMG.hex";
  std::copy(name.begin(), name.end(), current.fileName.begin());
  current.nameLength = static_cast<uint8_t>(name.size());
  current.epromType = 7;
  auto buffer = std::make_unique<tavo::LoadBuffer>();
  for (auto _ : state) {
    tavo::ImageExtent extent;
    // Sizing must come first, because loadImage takes the extent it fills in.
    if (!tavo::sizeImage(host, current, extent) || extent.imageSize != image.size() ||
        !tavo::loadImage(host, current, extent, *buffer)) {
      state.SkipWithError("the HEX image was not read");
    }
    benchmark::DoNotOptimize(buffer->bank[1][65535]);
  }
  // The rate counts HEX text read, 368,687 bytes a pass, not the 131,072 image bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(host.files["IMG.hex"].bytes.size()));
  state.counters["hex_bytes"] = static_cast<double>(host.files["IMG.hex"].bytes.size());
}

BENCHMARK(BM_Download128K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download32K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SizeAndLoadHex128K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
