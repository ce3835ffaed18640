// What every console host shares: the DOS text screen kept in memory, shown
// live on a terminal or written out as a transcript when the run ends, the
// notes held back while the screen is live, DOS files, the exit status from
// how the run ended and the signal that stopped it, and the console of a
// watch. A platform's host
// (posix_host.h, win32_host.h) adds the command tail, the pause, its streams
// and its terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dos_files.h"
#include "host/host_services.h"
#include "host/terminal_screen.h"
#include "host/text_screen.h"
#include "host/watch_console.h"

namespace tavo {

class ScreenHost : public HostServices, public WatchConsole {
 public:
  ~ScreenHost() override;
  ScreenHost(const ScreenHost&) = delete;
  ScreenHost& operator=(const ScreenHost&) = delete;

  // The end of the output, after the serial lines are finished: the
  // transcript, or on a terminal the cursor made visible on a fresh line
  // below everything written. Only the first call does anything.
  void finish();

  // Where the run's file lookup finds `name` (DosFiles::foundPath).
  std::string foundPath(std::string_view name) const { return files_.foundPath(name); }

  // A one-line note for standard error ("tavo: " is put before it), its
  // control bytes escaped (note_text.h). While the screen is drawn live on
  // the terminal it waits, so that it cannot land inside a box: for the end
  // of the watch's load (statusLine()), else for finish(); otherwise it goes
  // out at once.
  void reportDiagnostic(std::string_view line);

  // From keepNotes() on, each note is kept as it went to standard error
  // after "tavo: " (escaped), for the run's result; takeNotes() hands over
  // those since its last call.
  void keepNotes() { keepNotes_ = true; }
  std::vector<std::string> takeNotes() { return std::exchange(notesTaken_, {}); }

  // True when screen changes reach the terminal as they happen.
  bool live() const { return renderer_ != nullptr; }
  const TextScreen& screen() const { return screen_; }

  // HostServices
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
  FileResult prepareFile(FileHandle handle, std::span<const uint8_t> bytes) override;
  FileResult commitFile(FileHandle handle) override;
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

  // Between two steps of the run, or while a watch waits for a change: where
  // the platform can stop the process on request (Ctrl-Z), it does it here,
  // the terminal handed back first.
  virtual void stopIfAsked() {}

 protected:
  enum class Stream : uint8_t { Output, Error };

  ScreenHost() = default;
  // The screen from now on drawn live on `terminal`; errorOnScreen: standard
  // error is that terminal too.
  void goLive(std::unique_ptr<TerminalOutput> terminal, bool errorOnScreen);
  // Closes the files (a temporary never committed is removed) and finishes
  // the screen; a subclass's destructor calls it while its streams work.
  void close();

  // False when not all of it could be written; lastWriteError() says why.
  virtual bool write(Stream stream, std::string_view bytes) = 0;
  virtual std::string lastWriteError() = 0;
  // The pause itself, the screen shown and the lines drained: at least the
  // time given, ended early only by a stop signal.
  virtual void pause(uint32_t microseconds) = 0;
  // Before the live screen finishes: the stop request goes back to its default.
  virtual void endLive() {}

  // Nothing goes to standard output: it carries something else (the result
  // as JSON). The screen is kept in memory only; notes still go out.
  void hideOutput() { outputHidden_ = true; }

  TerminalRenderer* renderer() const { return renderer_.get(); }
  bool finished() const { return finished_; }

 private:
  void showLoadNotes();

  std::vector<std::string> deferredNotes_;  // "tavo: " and the escaped note
  std::vector<std::string> notesTaken_;     // the escaped notes since takeNotes()
  bool keepNotes_ = false;
  bool outputHidden_ = false;
  std::string notesAtEnd_;      // notes no row below a load had room for
  bool errorOnScreen_ = false;  // standard error is the live terminal
  TextScreen screen_;
  std::unique_ptr<TerminalOutput> terminal_;  // outlives the renderer that writes to it
  std::unique_ptr<TerminalRenderer> renderer_;
  DosFiles files_;
  bool finished_ = false;
  size_t loadRows_ = 0;  // rows the last load and its status line took
};

}  // namespace tavo
