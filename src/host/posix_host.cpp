#include "host/posix_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/console_host.h"
#include "host/interrupt.h"
#include "host/posix_terminal.h"
#include "os/posix_fd_write.h"
#include "os/posix_time.h"

namespace tavo {

namespace {

// What DOS hands over at most: the 127 bytes at PSP 0x81 less the CR.
constexpr size_t kTailLimit = 126;

// Both descriptors lead to the same terminal.
bool sameTerminal(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &first) == 0 &&
         ::fstat(b, &second) == 0 && first.st_rdev == second.st_rdev;
}

}  // namespace

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

PosixHost::PosixHost(std::vector<std::string> args, int outputFd, int errorFd)
    : PosixHost(std::move(args), outputFd, errorFd, PosixHostOptions{}) {}

PosixHost::PosixHost(std::vector<std::string> args, int outputFd, int errorFd,
                     PosixHostOptions options)
    : args_(std::move(args)), outputFd_(outputFd), errorFd_(errorFd) {
  // The status is the job's. A reader that has gone (`tavo | head`) or a
  // closed terminal makes a write of the screen or a note fail, and that
  // write is dropped; the run goes on.
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__linux__)
  // The pauses on the wire are timed by sleeps; Linux lets a sleep run 50 us
  // late by default, twice per pause (drain, then the pause itself).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

  if (options.output == PosixHostOptions::Output::Hidden) {
    hideOutput();
    return;
  }
  bool terminal = options.output == PosixHostOptions::Output::Terminal;
  if (options.output == PosixHostOptions::Output::Automatic) terminal = ::isatty(outputFd_) == 1;
  if (!terminal) return;

  if (terminalTooNarrow(outputFd_)) {
    // The rows are shown whole when the run ends.
    writeAll(errorFd_, "tavo: 80 columns needed, the screen is shown at the end\n");
    return;
  }
  goLive(std::make_unique<PosixTerminal>(outputFd_), sameTerminal(outputFd_, errorFd_));
  installStopHandler();
}

PosixHost::~PosixHost() {
  close();
}

std::string PosixHost::commandTail() {
  std::string tail;
  for (const std::string& arg : args_) {
    tail += ' ';
    tail += arg;
  }
  if (tail.size() > kTailLimit) tail.resize(kTailLimit);
  return tail;
}

bool PosixHost::write(Stream stream, std::string_view bytes) {
  // Notes held back while the screen was live go to standard error, which
  // may be the terminal, stopped as the screen was.
  if (stream == Stream::Error && renderer()) {
    return writeUnlessStopped(errorFd_, bytes, [] { return pendingSignal() != 0; });
  }
  return writeAll(stream == Stream::Output ? outputFd_ : errorFd_, bytes);
}

std::string PosixHost::lastWriteError() {
  return std::strerror(errno);
}

// Between two steps of the run the terminal is in a known state.
void PosixHost::stopIfAsked() {
  if (!renderer() || finished() || !stopRequested()) return;
  renderer()->suspend();
  stopProcess();
  renderer()->resume(screen());
}

void PosixHost::endLive() {
  removeStopHandler();
}

void PosixHost::pause(uint32_t microseconds) {
  const uint64_t deadline = posixMonotonicNs() + uint64_t{microseconds} * 1000;
  // An absolute time to wake: a signal that interrupts the sleep does not
  // make the pause longer or shorter when the sleep resumes. The sleep ends
  // shortly before the pause does, by as much as wake-ups come late, and the
  // clock is watched for the rest, so that the pause ends within
  // microseconds of its length and not a wake-up's lateness later.
  if (!posixSleepNearlyUntilNs(deadline, [] { return pendingSignal() != 0; })) return;
  while (posixMonotonicNs() < deadline) {
    if (pendingSignal() != 0) return;
    stopIfAsked();
  }
}

}  // namespace tavo
