// The host on a POSIX system. The console is the DOS text screen kept in
// memory; on a terminal every change of it is shown as it happens, and
// anywhere else (a pipe, a file) the rows the run wrote are written out as
// text when it ends. Files are ordinary files, matched by name as DOS would
// match them, and a rewritten file is replaced whole or not at all.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "host/text_screen.h"

namespace tavo {

struct PosixHostOptions {
  enum class Output : uint8_t {
    Automatic,   // live when the output is a terminal, else a transcript
    Terminal,    // live, whatever the output is
    Transcript,  // the written rows at the end, whatever the output is
  };
  Output output = Output::Automatic;
};

class TerminalRenderer;

class PosixHost : public HostServices {
 public:
  // args are the program's arguments without its name (argv[1] on).
  explicit PosixHost(std::vector<std::string> args, int outputFd = 1, int errorFd = 2);
  PosixHost(std::vector<std::string> args, int outputFd, int errorFd, PosixHostOptions options);
  // Closes what is still open (a temporary never committed is removed) and
  // finishes the screen if finish() was not called.
  ~PosixHost() override;
  PosixHost(const PosixHost&) = delete;
  PosixHost& operator=(const PosixHost&) = delete;

  // Runs at the start of every wait, before the pause is timed (main drains
  // the serial lines there, so the pause begins on a quiet line).
  void setBeforeWait(std::function<void()> hook) { beforeWait_ = std::move(hook); }

  // The end of the output, after the serial lines are finished: the
  // transcript, or on a terminal the cursor made visible on a fresh line
  // below everything written. Only the first call does anything.
  void finish();

  // A one-line note for standard error ("tavo: " is put before it). While the
  // screen is drawn live on the terminal it waits for finish(), so that it
  // cannot land inside a box; otherwise it goes out at once.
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
  FileResult createFile(std::string_view name, FileHandle& handle) override;
  FileResult readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) override;
  FileResult writeFile(FileHandle handle, std::span<const uint8_t> bytes) override;
  FileResult seekEnd(FileHandle handle, uint32_t& size) override;
  void closeFile(FileHandle handle) override;
  int endRun(RunExit how) override;

 private:
  struct OpenFile {
    enum class Kind : uint8_t {
      Existing,   // opened by openFile
      Temporary,  // created beside its target, renamed over it at the first write
      InPlace,    // no temporary possible: the target, truncated at the first write
    };
    Kind kind = Kind::Existing;
    std::string temporary;
    std::string target;
    mode_t mode = 0;  // permission bits the new file gets
    bool hadTarget = false;
    uid_t owner = 0;
    gid_t group = 0;
    bool started = false;  // the first write has happened (committed or truncated)
    bool broken = false;   // a write failed; the temporary is gone
  };

  FileResult commitTemporary(int fd, OpenFile& file, std::span<const uint8_t> bytes);
  void writeTranscript();

  std::vector<std::string> args_;
  int outputFd_;
  int errorFd_;
  std::string deferredDiagnostics_;
  mode_t umask_ = 022;
  TextScreen screen_;
  std::unique_ptr<TerminalRenderer> renderer_;
  std::function<void()> beforeWait_;
  std::map<FileHandle, OpenFile> files_;
  bool finished_ = false;
};

}  // namespace tavo
