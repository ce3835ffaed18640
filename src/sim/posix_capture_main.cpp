// tavo_capture: the emulator simulator's report of a real line.
//
//   tavo_capture CAPTURE REPORT
//       decodes a capture file (see sim/capture.h; "-" reads standard input)
//   tavo_capture --listen SOCKET [--save CAPTURE] REPORT
//       listens on the Unix socket SOCKET, takes one connection (a virtual
//       machine's serial line, a relay), timestamps what arrives until the
//       far side closes or the program is interrupted (Ctrl-C, SIGTERM), and
//       decodes it; --save keeps the capture
//
// REPORT is written as sim:REPORT writes it ("-": standard output).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "os/posix_time.h"
#include "sim/capture.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStop(int) {
  stopRequested = 1;
}

// Arrival times on the program's own monotonic time source, in microseconds.
uint64_t monotonicUs() {
  return tavo::posixMonotonicNs() / 1000;
}

int fail(const std::string& text) {
  std::cerr << "tavo_capture: " << text << "\n";
  return 1;
}

int usage() {
  std::cerr << "usage: tavo_capture CAPTURE REPORT\n"
               "       tavo_capture --listen SOCKET [--save CAPTURE] REPORT\n";
  return 2;
}

// Takes one connection on `path` and reads it to its end.
bool listenAndCapture(const std::string& path, std::vector<tavo::CaptureChunk>& chunks,
                      std::string& error) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    error = path + ": socket path too long";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server, 1) != 0) {
    error = path + ": " + std::strerror(errno);
    if (server >= 0) close(server);
    return false;
  }
  std::cerr << "tavo_capture: listening on " << path << "\n";
  const int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  const int acceptError = errno;
  close(server);
  unlink(path.c_str());
  if (client < 0) {
    if (acceptError == EINTR) return true;  // stopped before anyone connected
    error = path + ": " + std::strerror(acceptError);
    return false;
  }
  std::vector<uint8_t> buffer(65536);
  while (!stopRequested) {
    const ssize_t n = read(client, buffer.data(), buffer.size());
    if (n > 0) {
      chunks.push_back({monotonicUs(), {buffer.begin(), buffer.begin() + n}});
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(client);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string listenPath;
  std::string savePath;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--listen" || args[i] == "--save") && i + 1 < args.size()) {
      (args[i] == "--listen" ? listenPath : savePath) = args[i + 1];
      ++i;
    } else if (args[i].rfind("--", 0) == 0) {
      return usage();
    } else {
      positional.push_back(args[i]);
    }
  }
  const size_t wanted = listenPath.empty() ? 2 : 1;
  if (positional.size() != wanted || (listenPath.empty() && !savePath.empty())) return usage();
  const std::string reportPath = positional.back();

  std::vector<tavo::CaptureChunk> chunks;
  std::string error;
  if (listenPath.empty()) {
    const std::string& capturePath = positional.front();
    bool ok = false;
    if (capturePath == "-") {
      ok = tavo::readCapture(std::cin, chunks, error);
    } else {
      std::ifstream in(capturePath);
      if (!in) return fail(capturePath + ": " + std::strerror(errno));
      ok = tavo::readCapture(in, chunks, error);
    }
    if (!ok) return fail(capturePath + ": " + error);
  } else {
    struct sigaction action {};
    action.sa_handler = onStop;  // no SA_RESTART: a blocked read ends
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (!listenAndCapture(listenPath, chunks, error)) return fail(error);
    if (!savePath.empty()) {
      std::ofstream save(savePath);
      for (const auto& chunk : chunks) tavo::writeCaptureLine(save, chunk);
      if (!save.flush()) return fail(savePath + ": cannot be written");
    }
  }

  const std::string report = tavo::captureReport(chunks);
  if (reportPath == "-") {
    std::cout << report;
    return std::cout.flush() ? 0 : 1;
  }
  std::ofstream out(reportPath);
  out << report;
  if (!out.flush()) return fail(reportPath + ": cannot be written");
  return 0;
}
