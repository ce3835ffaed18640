// The host in memory, for tests: a virtual screen, a directory of files with
// failures that a test can inject, a virtual clock that records every wait,
// and the recorded end of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_services.h"
#include "host/text_screen.h"

namespace tavo {

class MemoryHost : public HostServices {
 public:
  struct File {
    std::vector<uint8_t> bytes;
    bool readOnly = false;  // DOS read-only attribute: open and create refuse it, a read takes it
  };

  // Failures to inject, by file name as the directory holds it.
  struct Faults {
    std::set<std::string> refuseOpen;
    std::set<std::string> failRead;
    std::set<std::string> failSeek;
    std::set<std::string> failCreate;
    std::set<std::string> failWrite;   // the new contents cannot be written (a full disk)
    std::set<std::string> failCommit;  // written, they cannot take the old file's place
    // An open or create refused for this reason (a planted link, a
    // read-only disk), as the POSIX host tells them apart.
    std::map<std::string, FileResult> refuseAs;
  };

  // --- set up by the test
  std::string tail;
  std::map<std::string, File> files;
  Faults faults;
  // Called at every open of an existing file, before it is opened: a test can
  // change the file between sizing and loading.
  std::function<void(const std::string& name)> onOpen;
  // Called at every wait, before the virtual clock moves on.
  std::function<void(uint32_t microseconds)> onWait;
  // Called when a created file's new contents are made ready, and when they
  // take the old file's place.
  std::function<void(const std::string& name)> onPrepare;
  std::function<void(const std::string& name)> onCommit;

  // --- seen by the test
  TextScreen screen;
  std::vector<uint32_t> waits;
  uint64_t clockMicroseconds = 0;
  std::optional<RunExit> exit;
  std::vector<std::string> notes;  // every note, in order
  std::string output;              // what went to standard output outside the screen
  bool outputFails = false;        // standard output takes nothing (a full disk)
  int openHandles() const { return static_cast<int>(handles_.size()); }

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
  FileResult prepareFile(FileHandle handle, std::span<const uint8_t> bytes) override;
  FileResult commitFile(FileHandle handle) override;
  FileResult seekEnd(FileHandle handle, uint32_t& size) override;
  void closeFile(FileHandle handle) override;
  void note(std::string_view line) override;
  bool writeOutput(std::string_view text) override;
  int endRun(RunExit how) override;

  // The screen's written rows as text, one string per row (code page 437 bytes).
  std::vector<std::string> transcript() const { return screen.writtenRows(); }

 private:
  struct Open {
    std::string name;
    size_t position = 0;
    bool created = false;  // the contents replace the file at the first write
    std::optional<std::vector<uint8_t>> prepared;  // ready to replace it, not yet in place
  };
  std::optional<std::string> resolve(std::string_view name) const;
  FileResult openExisting(std::string_view name, FileHandle& handle, bool toWrite);

  std::map<FileHandle, Open> handles_;
  FileHandle next_ = 5;  // DOS hands out 5 and up to programs
};

}  // namespace tavo
