// Whole downloads through the simulator on a real-time wire, against the
// line's physical limit: the bytes that the sequence puts on the line at 10
// bits each at 115,200 baud, plus the fixed pauses of the sequence.
//
//   line_rate TAVO_BINARY
//
// For each image it prints the limit, the download's wall time on the wire
// (first byte to last), their ratio, the idle line time beyond the pauses,
// the process's CPU time against the time the line was busy, its peak
// resident memory, and the whole process's wall time (start, probe and exit
// included). Last, the time of `tavo /?`.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/binary_run.h"
#include "support/json.h"

namespace {

using tavo::testing::Json;

struct Measured {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long peakKib = 0;
  int status = -1;
};

Measured runIn(const std::filesystem::path& dir, const std::string& binary,
               const std::vector<std::string>& args, const std::string& com2) {
  std::map<std::string, std::string> env;
  env["TAVO_COM2"] = com2;
  for (const char* n : {"1", "3", "4"}) env[std::string("TAVO_COM") + n] = (dir / "none").string();

  Measured m;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = tavo::testing::startTavo(binary, dir, args, env, "/dev/null", "/dev/null");
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  m.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peakKib = usage.ru_maxrss;
  m.status = tavo::testing::exitStatusOf(wstatus);
  return m;
}

struct Size {
  const char* type;
  size_t bytes;
  size_t lineBytes;      // what the sequence puts on the line
  double pausesSeconds;  // the sequence's fixed pauses
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: line_rate TAVO_BINARY\n");
    return 2;
  }
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  char pattern[] = "/tmp/tavo-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);

  const Size sizes[] = {
      {"2716", 2048, 12 + 2 * 1030, 0.262144},
      {"27256", 32768, 12 + 32 * 1030, 0.262144},
      {"27512", 65536, 12 + 64 * 1030, 0.262144},
      {"27010", 131072, 14 + 128 * 1030, 0.393216},
  };
  std::printf("%-7s %8s %9s %9s %8s %9s %8s %8s %7s %9s\n", "type", "bytes", "limit_s", "wire_s",
              "ratio", "idle+_us", "cpu_s", "cpu/busy", "rss_KiB", "process_s");
  bool allMet = true;
  for (const Size& s : sizes) {
    std::vector<char> image(s.bytes);
    for (size_t i = 0; i < s.bytes; ++i) image[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(dir / "IMG.bin", std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    std::filesystem::remove(dir / "tavo.set");
    const std::string report = (dir / "report.json").string();
    const Measured m =
        runIn(dir, binary, {"IMG", std::string("/") + s.type, "/2"}, "sim:" + report);
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parsed = Json::parse(text);
    if (m.status != 0 || !parsed) {
      std::printf("%-7s download failed (status %d)\n", s.type, m.status);
      allMet = false;
      continue;
    }
    const double lineSeconds = static_cast<double>(s.lineBytes) * 10.0 / 115200.0;
    const double limit = lineSeconds + s.pausesSeconds;
    const double wire = (*parsed)["line_us"].number / 1e6;
    const double idleBeyond = (*parsed)["idle_us"].number - s.pausesSeconds * 1e6;
    const double busy = wire - (*parsed)["idle_us"].number / 1e6;
    const double cpuShare = m.cpuSeconds / busy;
    std::printf("%-7s %8zu %9.4f %9.4f %8.5f %9.0f %8.4f %7.2f%% %7ld %9.4f\n", s.type, s.bytes,
                limit, wire, wire / limit, idleBeyond, m.cpuSeconds, 100 * cpuShare, m.peakKib,
                m.wallSeconds);
    std::vector<std::string> missed;
    if (wire / limit > 1.005) missed.push_back("wire time more than 0.5 % over the limit");
    if (idleBeyond > 0.002 * lineSeconds * 1e6)
      missed.push_back("idle line beyond the pauses over 0.2 %");
    if (cpuShare > 0.02) {
      missed.push_back(
          "CPU over 2 % of the busy line time: a run's fixed cost (process start "
          "and exit, tavo.set written and flushed, the report) is a few ms of CPU, "
          "more than 2 % of so short a line");
    }
    if (m.peakKib > 4096) missed.push_back("peak memory over 4 MiB");
    for (const auto& why : missed) std::printf("        target missed: %s\n", why.c_str());
    allMet = allMet && missed.empty();
  }

  // `tavo /?` where nothing is set up yet: start, settings, parse, sizing, exit. (With a
  // port in tavo.set the run probes the emulator first, which takes 65.5 ms of waiting for DSR.)
  const std::filesystem::path empty = dir / "empty";
  std::filesystem::create_directory(empty);
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const Measured m = runIn(empty, binary, {"/?"}, (dir / "none").string());
    best = std::min(best, m.wallSeconds);
  }
  std::printf("tavo /? : %.2f ms (best of 20)%s\n", best * 1e3,
              best > 0.002 ? "   target missed: over 2 ms" : "");
  std::filesystem::remove_all(dir);
  std::printf(allMet && best <= 0.002 ? "all targets met\n" : "some targets missed\n");
  return 0;
}
