// Host services: everything the system takes from its host (on the original
// machine, DOS and the PC BIOS). One operation per host call; system code
// reaches the outside world only through this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo {

// A position on the 80 x 25 text screen, row and column from 0.
struct CursorPos {
  uint8_t row = 0;
  uint8_t column = 0;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

// Row 127 lies below the text screen: a cursor put there is out of sight.
inline constexpr CursorPos kParkedCursor{127, 79};

// What a file operation reports. A refused open tells a missing file (DOS
// error 2) apart from every other refusal, and an existing file that may not
// be written (opened for reading and writing, it is refused) from the rest.
enum class FileResult : uint8_t {
  Ok,
  NotFound,
  Refused,
  Failed,
  ReadOnly,
  Unreadable,    // no read permission (tavo.set: may be written but not read, mode 0200)
  Directory,     // a directory where a file is asked for
  NotOrdinary,   // a device, a FIFO or a socket: never opened
  PathRefused,   // a directory on the way may not be searched
  ReadOnlyDisk,  // on a file system mounted read-only
  PlantedLink,   // a symbolic link that another user made where anyone may create files
  DeviceName,    // a name DOS and Windows take for a device (CON, NUL, COM1, ...): never opened
};

using FileHandle = int;

// How a run ended, for the program's exit status.
enum class RunExit : uint8_t {
  Done,         // the run did its job: help on request, a command sent, a download
  Failed,       // an error message, a file message, or an empty image
  Interrupted,  // a signal stopped the run
};

class HostServices {
 public:
  virtual ~HostServices() = default;

  // The text after the program name, at most 126 characters, leading spaces
  // included. The end of the string stands for the NUL that ends the tail.
  virtual std::string commandTail() = 0;

  // Fixed text at the cursor: CR goes to column 0, LF one row down (scrolling
  // at the bottom); every other byte is a code page 437 glyph.
  virtual void printText(std::string_view text) = 0;
  // One code page 437 glyph at the cursor, control bytes included.
  virtual void printChar(uint8_t glyph) = 0;
  // A run of bytes by count, each shown as its glyph.
  virtual void printCounted(std::span<const uint8_t> bytes) = 0;

  virtual CursorPos getCursor() = 0;
  virtual void setCursor(CursorPos pos) = 0;

  // A pause of at least the time given.
  virtual void waitMicroseconds(uint32_t microseconds) = 0;

  // Opens an existing file for reading and writing.
  virtual FileResult openFile(std::string_view name, FileHandle& handle) = 0;
  // Opens an existing file for reading only (DOS 3Dh, access mode 0): the
  // image, which a run only reads, whoever may write it.
  virtual FileResult openFileToRead(std::string_view name, FileHandle& handle) = 0;
  // True when `name` names something other than a directory, found as an
  // open would find it: whether a word of the command line names a file.
  virtual bool fileExists(std::string_view name) = 0;
  // A handle to an empty file, created or replacing the existing one.
  virtual FileResult createFile(std::string_view name, FileHandle& handle) = 0;
  // Reads up to bytes.size() bytes; count is short at the end of the file.
  virtual FileResult readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) = 0;
  // The first write of a created file, in two halves, so that the slow half
  // can run while the line still carries its last bytes: prepareFile takes
  // the whole new contents and makes them ready (on the disk, where the host
  // can) with the old file untouched; commitFile then puts them in its place.
  // A created file closed before its commit keeps the old file as it was.
  virtual FileResult prepareFile(FileHandle handle, std::span<const uint8_t> bytes) = 0;
  virtual FileResult commitFile(FileHandle handle) = 0;
  // The size of the file, 32 bits unsigned.
  virtual FileResult seekEnd(FileHandle handle, uint32_t& size) = 0;
  virtual void closeFile(FileHandle handle) = 0;

  // One line for standard error that says what a screen message leaves out
  // (the name looked up, why a file was refused). The screen is not touched.
  virtual void note(std::string_view line) = 0;
  // Plain text for standard output, outside the screen (the usage text).
  // False when not all of it could be written; the host has noted why.
  virtual bool writeOutput(std::string_view text) = 0;

  // The one way out of a run. Returns the process exit status for main().
  virtual int endRun(RunExit how) = 0;
};

}  // namespace tavo
