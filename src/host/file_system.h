// What the DOS-files machine (dos_files.cpp) asks of the host's file system:
// the platform's own look at a name, its open files and the few steps a
// rewrite takes (posix_file_system.cpp, win32_file_system.cpp; an in-memory
// one for the tests). The machine decides the order of the steps and what a
// failure means; a file system only says whether one worked.
//
// Names reach it cut at their first NUL, with a device's name already
// refused. A handle is the file system's own number for an open file (the one
// the DOS program gets back), valid until close().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_services.h"
#include "host/rewrite_rules.h"

namespace tavo {

// Where a created file goes, and what it keeps of the file it replaces.
struct NewFileTarget {
  std::string path;      // the host's path of the target, as the platform reaches it
  bool existed = false;  // an old file stands there
  uint32_t mode = 0;     // permission bits the new file gets (where the host keeps them)
  int64_t owner = -1;    // the old file's user and group (where the host keeps them)
  int64_t group = -1;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The wall clock, in nanoseconds since 1970: a run's start, against which
  // a temporary is stale.
  virtual int64_t wallClockNs() = 0;

  // Looking at names.
  virtual FileResult openExisting(std::string_view name, FileHandle& handle) = 0;
  virtual FileResult openToRead(std::string_view name, FileHandle& handle) = 0;
  virtual bool exists(std::string_view name) = 0;
  virtual std::string foundPath(std::string_view name) = 0;
  // Where create() writes `name`; a result other than Ok refuses the create.
  virtual FileResult findTarget(std::string_view name, NewFileTarget& target) = 0;

  // Temporaries beside a target.
  // The entries beside `targetPath` whose names are a temporary's.
  virtual std::vector<TemporaryEntry> listTemporaries(const std::string& targetPath) = 0;
  virtual void removeBeside(const std::string& targetPath, const std::string& name) = 0;
  // A new empty temporary beside the target; false where none can be made.
  virtual bool createTemporary(const std::string& targetPath, FileHandle& handle,
                               std::string& temporary) = 0;
  // The temporary removed (its handle stays open until close()).
  virtual void discardTemporary(const std::string& temporary) = 0;
  // The temporary renamed over the target; `refused` when the host refused the
  // rename itself (permission, sharing) rather than failing it.
  virtual bool replace(const std::string& temporary, const NewFileTarget& target,
                       bool& refused) = 0;
  // The old file's owner and mode given to the new one. Owner first, as a
  // change of owner may clear the mode's set-ID bits; its failure is no
  // failure of the rewrite.
  virtual void giveOwner(FileHandle handle, const NewFileTarget& target) = 0;
  virtual bool giveMode(FileHandle handle, const NewFileTarget& target) = 0;

  // The target itself, to be written over where it stands.
  // Opened (made where missing) under a new handle.
  virtual bool openInPlace(const std::string& targetPath, FileHandle& handle) = 0;
  // Opened in the place of the file `handle` has open, under the same handle.
  virtual bool reopenInPlace(const std::string& targetPath, FileHandle handle) = 0;

  // An open file. Each returns false on failure.
  // The bytes from the position on, which moves past them (the DOS read).
  virtual bool readNext(FileHandle handle, std::span<uint8_t> bytes, size_t& count) = 0;
  // Reads all of `bytes` at `offset`; writes `bytes` at `offset`, `written`
  // counting what reached the file. The position is not read, and is left
  // undefined: only the DOS read follows the position, and it is never used
  // after them on the same file.
  virtual bool readAt(FileHandle handle, int64_t offset, std::span<char> bytes) = 0;
  virtual bool writeAt(FileHandle handle, int64_t offset, std::span<const char> bytes,
                       size_t& written) = 0;
  virtual bool cut(FileHandle handle, int64_t length) = 0;
  virtual bool sync(FileHandle handle) = 0;
  // The file's size, the position moved there (the DOS seek to the end).
  virtual bool seekEnd(FileHandle handle, int64_t& end) = 0;
  virtual void close(FileHandle handle) = 0;
};

// The host's own file system (the platform's file).
std::unique_ptr<FileSystem> makeHostFileSystem();

}  // namespace tavo
