// Files as DOS would keep them, on the host's file system. One machine
// (dos_files.cpp) opens, creates, prepares, commits and closes them on every
// host, over the platform's file system (file_system.h: posix_file_system.cpp,
// win32_file_system.cpp), which looks at names and does each step.
//
// Names. A name is ASCIIZ (it ends at its first NUL) and separates
// directories with "\" (a "/" would start an option on the command line). An
// existing name is used as it stands; in a missing one every component is
// looked up in its directory without regard to case, as DOS would, the exact
// spelling first. A device's name (CON, NUL, COM1.bin, ...: name_match.h) is
// refused as DeviceName before anything is looked at or opened, on every
// platform; a name is taken as written, so "ROM." is not "ROM" anywhere.
//
// Opening. Only ordinary files open; one without a single write permission
// bit carries the DOS read-only attribute and is refused, as is a file this
// user may not write. A file opened to be read only needs only read access.
//
// Rewriting. A created file is written as a temporary beside its target and
// renamed over it at the commit that follows its preparation, with the
// target's owner and mode, so a failed write leaves the
// old contents whole. Where no temporary can be made
// (a directory this user cannot write), or where the rename is refused (a
// sticky directory, a file of another user's that this user may write), the
// file is rewritten where it stands, as DOS would: the new bytes over the old ones, cut behind them
// only once all are written, and the old bytes put back when a write fails part way. A write over
// the file size limit fails like one onto a full disk (SIGXFSZ is ignored from construction on); no
// temporary outlives a failure, and on POSIX hosts the signals that would end the process are held
// while one exists. One that a killed run left (this user's, older than this run) goes at the next
// rewrite in its directory.
//
// Links. A symbolic link in the last component is followed only where the
// kernel's protected-symlink rule would follow it (posix_write_open.h); a
// link that another user planted in a sticky directory is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "host/file_system.h"
#include "host/host_services.h"

namespace tavo {

class DosFiles {
 public:
  // On the host's own file system.
  DosFiles();
  // On `fileSystem` (a test's, in memory).
  explicit DosFiles(std::unique_ptr<FileSystem> fileSystem);
  // Closes what is still open; a temporary never committed is removed.
  ~DosFiles();
  DosFiles(const DosFiles&) = delete;
  DosFiles& operator=(const DosFiles&) = delete;

  // Opens an existing file for reading and writing.
  FileResult open(std::string_view name, FileHandle& handle);
  // Opens an existing ordinary file for reading only, whatever its write
  // permission; Refused where it is not an ordinary file or may not be read.
  FileResult openToRead(std::string_view name, FileHandle& handle);
  // True when `name`, found as open() finds it, is there and no directory.
  bool exists(std::string_view name) const;
  // The host path open() finds for `name` (the name itself where nothing
  // answers to it): what a watch of the file watches (POSIX hosts, which
  // alone watch).
  std::string foundPath(std::string_view name) const;
  // A handle to an empty file that replaces the existing one at the commit.
  FileResult create(std::string_view name, FileHandle& handle);
  FileResult read(FileHandle handle, std::span<uint8_t> bytes, size_t& count);
  // The one write of a created file, in two halves: the new contents
  // written to the temporary and flushed to the disk, the target untouched
  // (kept in memory where the file is rewritten in place); then the rename,
  // or the rewrite in place. A close between the two leaves the target as it
  // was.
  FileResult prepare(FileHandle handle, std::span<const uint8_t> bytes);
  FileResult commit(FileHandle handle);
  FileResult seekEnd(FileHandle handle, uint32_t& size);
  void close(FileHandle handle);
  void closeAll();

 private:
  struct OpenFile;
  // The open files and the run's start.
  struct State;

  FileResult commitTemporary(FileHandle handle, OpenFile& file);
  void removeTemporary(OpenFile& file);
  FileResult overwriteInPlace(FileHandle handle, OpenFile& file, std::span<const uint8_t> bytes);
  void removeStaleTemporaries(const std::string& targetPath);

  std::unique_ptr<FileSystem> fs_;
  std::unique_ptr<State> state_;
};

}  // namespace tavo
