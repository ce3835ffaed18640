// The host on a POSIX system: the glue between the host services and the
// system. The console is the DOS text screen kept in memory; on a terminal
// every change of it is shown as it happens, and anywhere else (a pipe, a
// file) the rows the run wrote are written out as text when it ends (see
// terminal_screen.h). Files are ordinary files, matched by name as DOS would
// match them, and a rewritten file is replaced whole or not at all (see
// dos_files.h). The command tail is the program's arguments; waits are
// sleeps on the monotonic clock that a stop signal cuts short. While the
// screen is live, Ctrl-Z stops the process between two steps of the run (a
// progress tick, a wait) with the terminal handed back, and the run is drawn
// again when it goes on. A closed pipe or terminal on standard output or
// error never ends the run: what cannot be written is dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/dos_files.h"
#include "host/host_services.h"
#include "host/text_screen.h"
#include "host/watch_console.h"

namespace tavo {

// Opens each of standard input, output and error that is closed on
// /dev/null, first thing in the program: otherwise the next file, device or
// socket opened would take its number, and a note meant for standard error
// would go down the emulator's line.
void openStandardDescriptors();

struct PosixHostOptions {
  enum class Output : uint8_t {
    Automatic,   // live when the output is a terminal, else a transcript
    Terminal,    // live, whatever the output is
    Transcript,  // the written rows at the end, whatever the output is
  };
  Output output = Output::Automatic;
};

class TerminalRenderer;

class PosixHost : public HostServices, public WatchConsole {
 public:
  // args are the program's arguments without its name (argv[1] on).
  explicit PosixHost(std::vector<std::string> args, int outputFd = 1, int errorFd = 2);
  PosixHost(std::vector<std::string> args, int outputFd, int errorFd, PosixHostOptions options);
  // Closes what is still open (a temporary never committed is removed) and
  // finishes the screen if finish() was not called.
  ~PosixHost() override;
  PosixHost(const PosixHost&) = delete;
  PosixHost& operator=(const PosixHost&) = delete;

  // The end of the output, after the serial lines are finished: the
  // transcript, or on a terminal the cursor made visible on a fresh line
  // below everything written. Only the first call does anything.
  void finish();

  // A one-line note for standard error ("tavo: " is put before it), its
  // control bytes escaped (note_text.h). While the screen is drawn live on
  // the terminal it waits, so that it cannot land inside a box: for the end
  // of the watch's load (statusLine()), else for finish(); otherwise it goes
  // out at once.
  void reportDiagnostic(std::string_view line);

  // True when screen changes reach the terminal as they happen.
  bool live() const { return renderer_ != nullptr; }
  const TextScreen& screen() const { return screen_; }

  // HostServices
  std::string commandTail() override;
  void printText(std::string_view text) override;
  void printChar(uint8_t glyph) override;
  void printCounted(std::span<const uint8_t> bytes) override;
  CursorPos getCursor() override;
  void setCursor(CursorPos pos) override;
  void waitMicroseconds(uint32_t microseconds) override;
  FileResult openFile(std::string_view name, FileHandle& handle) override;
  FileResult openFileToRead(std::string_view name, FileHandle& handle) override;
  bool fileExists(std::string_view name) override;
  FileResult createFile(std::string_view name, FileHandle& handle) override;
  FileResult readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) override;
  FileResult writeFile(FileHandle handle, std::span<const uint8_t> bytes) override;
  FileResult seekEnd(FileHandle handle, uint32_t& size) override;
  void closeFile(FileHandle handle) override;
  void note(std::string_view line) override;
  bool writeOutput(std::string_view text) override;
  int endRun(RunExit how) override;

  // WatchConsole: live, each load draws over the rows of the last one, and
  // its notes come with its status line: on the rows below it where standard
  // error is the same terminal (cleared with the load's rows), else on
  // standard error then. In a transcript the loads' screens are dropped and
  // each load's line goes to standard output at once.
  bool liveScreen() const override { return live(); }
  void beginLoad() override;
  std::vector<std::string> endLoad() override;
  void statusLine(std::string_view text) override;

  // Between two steps of the run, or while a watch waits for a change: a
  // Ctrl-Z noted since stops the process here, the terminal handed back
  // first, and the screen is drawn again when it goes on.
  void stopIfAsked();

 private:
  std::vector<std::string> args_;
  int outputFd_;
  int errorFd_;
  void showLoadNotes();

  std::vector<std::string> deferredNotes_;  // "tavo: " and the escaped note
  std::string notesAtEnd_;                  // notes no row below a load had room for
  bool errorOnScreen_ = false;              // standard error is the live terminal
  TextScreen screen_;
  std::unique_ptr<TerminalRenderer> renderer_;
  DosFiles files_;
  bool finished_ = false;
  size_t loadRows_ = 0;  // rows the last load and its status line took
};

}  // namespace tavo
