// The host on a POSIX system: the glue between the host services and the
// system. The console is the DOS text screen kept in memory; on a terminal
// every change of it is shown as it happens, and anywhere else (a pipe, a
// file) the rows the run wrote are written out as text when it ends (see
// terminal_screen.h, screen_host.h). Files are ordinary files, matched by
// name as DOS would match them, and a rewritten file is replaced whole or
// not at all (see dos_files.h). The command tail is the program's arguments;
// waits are sleeps on the monotonic clock that a stop signal cuts short.
// While the screen is live, Ctrl-Z stops the process between two steps of
// the run (a progress tick, a wait) with the terminal handed back, and the
// run is drawn again when it goes on. A closed pipe or terminal on standard
// output or error never ends the run: what cannot be written is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/screen_host.h"

namespace tavo {

struct PosixHostOptions {
  enum class Output : uint8_t {
    Automatic,   // live when the output is a terminal, else a transcript
    Terminal,    // live, whatever the output is
    Transcript,  // the written rows at the end, whatever the output is
    Hidden,      // nothing on standard output: it carries the result as JSON
  };
  Output output = Output::Automatic;
};

class PosixHost : public ScreenHost {
 public:
  // args are the program's arguments without its name (argv[1] on).
  explicit PosixHost(std::vector<std::string> args, int outputFd = 1, int errorFd = 2);
  PosixHost(std::vector<std::string> args, int outputFd, int errorFd, PosixHostOptions options);
  // Closes what is still open (a temporary never committed is removed) and
  // finishes the screen if finish() was not called.
  ~PosixHost() override;

  std::string commandTail() override;
  // Between two steps of the run, or while a watch waits for a change: a
  // Ctrl-Z noted since stops the process here, the terminal handed back
  // first, and the screen is drawn again when it goes on.
  void stopIfAsked() override;

 private:
  bool write(Stream stream, std::string_view bytes) override;
  std::string lastWriteError() override;
  void pause(uint32_t microseconds) override;
  void endLive() override;

  std::vector<std::string> args_;
  int outputFd_;
  int errorFd_;
};

}  // namespace tavo
