// The DOS-files machine, the same on every host: which names are refused
// before the file system is asked, and the life of a created file (a
// temporary made, prepared, renamed over its target or rewritten where it
// stands, removed when it is never committed). The file system
// (file_system.h) does each step; this file decides their order.
#include "host/dos_files.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/file_system.h"
#include "host/name_match.h"
#include "host/rewrite_rules.h"

namespace tavo {

namespace {

constexpr uint32_t kLargestFileSize = 0xFFFFFFFF;  // DOS 42h returns DX:AX

// DOS names are ASCIIZ: a name ends at its first NUL.
std::string_view cutAtNul(std::string_view name) {
  return name.substr(0, name.find('\0'));
}

// An open file as a rewrite in place reaches it.
class HandleInPlace : public InPlaceFile {
 public:
  HandleInPlace(FileSystem& fs, FileHandle handle) : fs_(fs), handle_(handle) {}
  bool size(int64_t& bytes) override { return fs_.seekEnd(handle_, bytes); }
  bool readStart(std::span<char> bytes) override { return fs_.readAt(handle_, 0, bytes); }
  bool writeStart(std::span<const char> bytes, size_t& written) override {
    return fs_.writeAt(handle_, 0, bytes, written);
  }
  bool cut(int64_t length) override { return fs_.cut(handle_, length); }
  bool sync() override { return fs_.sync(handle_); }

 private:
  FileSystem& fs_;
  FileHandle handle_;
};

}  // namespace

struct DosFiles::OpenFile {
  enum class Kind : uint8_t {
    Existing,   // opened by open() or openToRead()
    Temporary,  // created beside its target, renamed over it at the commit
    InPlace,    // no temporary possible: the target, written over at the commit
  };
  Kind kind = Kind::Existing;
  std::string temporary;
  NewFileTarget target;
  bool prepared = false;        // the new contents are ready to take the target's place
  std::vector<uint8_t> staged;  // the new contents, for a rewrite where the file stands
  bool started = false;         // committed: renamed over the target or written over it
  bool broken = false;          // the write failed; the old file stands, the temporary is gone
};

struct DosFiles::State {
  int64_t runStartNs = 0;  // the wall clock at the start: older temporaries are stale
  std::map<FileHandle, OpenFile> files;
};

DosFiles::DosFiles() : DosFiles(makeHostFileSystem()) {}

DosFiles::DosFiles(std::unique_ptr<FileSystem> fileSystem)
    : fs_(std::move(fileSystem)), state_(std::make_unique<State>()) {
  state_->runStartNs = fs_->wallClockNs();
}

DosFiles::~DosFiles() {
  closeAll();
}

FileResult DosFiles::open(std::string_view name, FileHandle& handle) {
  if (isDeviceName(cutAtNul(name))) return FileResult::DeviceName;
  const FileResult result = fs_->openExisting(cutAtNul(name), handle);
  if (result == FileResult::Ok) state_->files[handle] = OpenFile{};
  return result;
}

// The image is only read: read access is all it needs, so a file of another
// user, one without write permission or one on read-only media loads.
FileResult DosFiles::openToRead(std::string_view name, FileHandle& handle) {
  if (isDeviceName(cutAtNul(name))) return FileResult::DeviceName;
  const FileResult result = fs_->openToRead(cutAtNul(name), handle);
  if (result == FileResult::Ok) state_->files[handle] = OpenFile{};
  return result;
}

bool DosFiles::exists(std::string_view name) const {
  return !isDeviceName(cutAtNul(name)) && fs_->exists(cutAtNul(name));
}

std::string DosFiles::foundPath(std::string_view name) const {
  return fs_->foundPath(cutAtNul(name));
}

FileResult DosFiles::create(std::string_view name, FileHandle& handle) {
  if (isDeviceName(cutAtNul(name))) return FileResult::DeviceName;
  OpenFile file;
  const FileResult found = fs_->findTarget(cutAtNul(name), file.target);
  if (found != FileResult::Ok) return found;

  removeStaleTemporaries(file.target.path);
  if (fs_->createTemporary(file.target.path, handle, file.temporary)) {
    file.kind = OpenFile::Kind::Temporary;
  } else {
    // No temporary beside it (a directory this user cannot write): the file
    // is rewritten where it stands, as DOS would.
    if (!fs_->openInPlace(file.target.path, handle)) return FileResult::Refused;
    file.kind = OpenFile::Kind::InPlace;
  }
  state_->files[handle] = std::move(file);
  return FileResult::Ok;
}

// The temporaries that a killed run left beside the target (staleTemporary).
void DosFiles::removeStaleTemporaries(const std::string& targetPath) {
  for (const TemporaryEntry& entry : fs_->listTemporaries(targetPath)) {
    if (staleTemporary(entry, state_->runStartNs)) fs_->removeBeside(targetPath, entry.name);
  }
}

FileResult DosFiles::read(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
  count = 0;
  if (!state_->files.count(handle)) return FileResult::Failed;
  return fs_->readNext(handle, bytes, count) ? FileResult::Ok : FileResult::Failed;
}

// The new contents whole, ready to take the target's place: in the temporary
// and on the disk, which is the wait; for a file rewritten where it stands,
// in memory, as the target is not touched before the commit.
FileResult DosFiles::prepare(FileHandle handle, std::span<const uint8_t> bytes) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (file.kind == OpenFile::Kind::Existing || file.started || file.broken || file.prepared) {
    return FileResult::Failed;
  }
  file.prepared = true;
  file.staged.assign(bytes.begin(), bytes.end());
  if (file.kind == OpenFile::Kind::InPlace) return FileResult::Ok;
  // Root rewriting someone's file leaves it theirs; where that fails the new
  // contents still count.
  fs_->giveOwner(handle, file.target);
  size_t written = 0;
  const std::span<const char> text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (fs_->writeAt(handle, 0, text, written) && fs_->giveMode(handle, file.target) &&
      fs_->sync(handle)) {
    return FileResult::Ok;
  }
  removeTemporary(file);
  file.broken = true;
  return FileResult::Failed;
}

FileResult DosFiles::commit(FileHandle handle) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (!file.prepared || file.started || file.broken) return FileResult::Failed;
  if (file.kind == OpenFile::Kind::InPlace) return overwriteInPlace(handle, file, file.staged);
  return commitTemporary(handle, file);
}

// The contents are on the disk already; one rename puts them in place, so the
// target is either the old file or the new one, never a part of either.
FileResult DosFiles::commitTemporary(FileHandle handle, OpenFile& file) {
  bool refused = false;
  if (fs_->replace(file.temporary, file.target, refused)) {
    file.temporary.clear();
    file.started = true;
    return FileResult::Ok;
  }
  // A sticky directory lets only the file's or the directory's owner replace
  // it, and a program holding the target open may forbid it; a file this user
  // may write is then written where it stands.
  const bool renameRefused = file.target.existed && refused;
  removeTemporary(file);
  if (renameRefused && fs_->reopenInPlace(file.target.path, handle)) {
    file.kind = OpenFile::Kind::InPlace;
    return overwriteInPlace(handle, file, file.staged);
  }
  file.broken = true;
  return FileResult::Failed;
}

void DosFiles::removeTemporary(OpenFile& file) {
  fs_->discardTemporary(file.temporary);
  file.temporary.clear();
}

// The target rewritten where it stands (rewriteInPlace).
FileResult DosFiles::overwriteInPlace(FileHandle handle, OpenFile& file,
                                      std::span<const uint8_t> bytes) {
  HandleInPlace target(*fs_, handle);
  if (!rewriteInPlace(target, bytes)) {
    file.broken = true;
    return FileResult::Failed;
  }
  file.started = true;
  return FileResult::Ok;
}

FileResult DosFiles::seekEnd(FileHandle handle, uint32_t& size) {
  if (!state_->files.count(handle)) return FileResult::Failed;
  int64_t end = 0;
  if (!fs_->seekEnd(handle, end) || end < 0 || static_cast<uint64_t>(end) > kLargestFileSize) {
    return FileResult::Failed;
  }
  size = static_cast<uint32_t>(end);
  return FileResult::Ok;
}

void DosFiles::close(FileHandle handle) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return;
  OpenFile& file = it->second;
  // Created but never committed: the old file stays, the temporary goes.
  if (file.kind == OpenFile::Kind::Temporary && !file.started && !file.broken) {
    removeTemporary(file);
  }
  fs_->close(handle);
  state_->files.erase(it);
}

void DosFiles::closeAll() {
  while (!state_->files.empty()) close(state_->files.begin()->first);
}

}  // namespace tavo
