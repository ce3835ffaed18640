// A file system in memory for the DOS-files machine: files by path ("/"
// between directories), open files that keep pointing at their file across a
// rename, and switches that make a step fail where a test says. Every step
// the machine asks for is written to `log`, so a test sees their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_system.h"
#include "host/host_services.h"

namespace tavo {

// Keeps each file as a shared record under its path, and each open handle as a pointer to such a
// record with a read position. A rewrite takes one of two ways: createTemporary adds a second
// record and replace moves it onto the target's path, or openInPlace and reopenInPlace aim the
// handle at the target's own record. The failure switches are looked at during each call, so a
// test can set them between two steps. Handles must come from this object: apart from close, the
// calls that look one up do so with at(), which throws for an unknown one.
class MemoryFileSystem : public FileSystem {
 public:
  struct File {
    std::string bytes;
    uint32_t mode = 0644;
    // Zero counts as set. Only seekEnd uses it, so a test can claim a huge file without holding
    // its bytes; reads still go by `bytes`.
    int64_t size = -1;  // where set, the size a seek to the end finds instead
  };
  struct Open {
    std::shared_ptr<File> file;
    // Moved by readNext alone; readAt and writeAt take their own offsets.
    int64_t position = 0;
  };

  // The steps that fail.
  bool noTemporary = false;            // a directory this user cannot write
  bool noInPlace = false;              // nor may the target be opened to be written
  bool renameRefused = false;          // refused by the host: a rewrite in place follows
  // With renameRefused also set, replace reports the failure as refused.
  bool renameFails = false;            // failed otherwise
  bool writeFails = false;             // every writeAt
  bool modeFails = false;              // giveMode
  std::vector<TemporaryEntry> beside;  // what listTemporaries finds beside any target
  int64_t now = 0;

  std::map<std::string, std::shared_ptr<File>> files;
  std::map<FileHandle, Open> handles;
  std::vector<std::string> log;
  // Filled in the destructor, so the vector must outlive this object.
  std::vector<std::string>* lastLog = nullptr;  // given the log when the file system goes

  ~MemoryFileSystem() override {
    if (lastLog != nullptr) *lastLog = log;
  }

  void put(const std::string& path, std::string bytes, uint32_t mode = 0644) {
    // A new record, not a change to the old one: a handle already open on this path goes on seeing
    // the old bytes.
    files[path] = std::make_shared<File>(File{std::move(bytes), mode});
  }
  std::string contents(const std::string& path) const {
    const auto it = files.find(path);
    // The marker tells a missing file from an empty one.
    return it == files.end() ? "<none>" : it->second->bytes;
  }
  // The paths that hold a temporary.
  size_t temporaries() const {
    return static_cast<size_t>(std::count_if(files.begin(), files.end(), [](const auto& entry) {
      return entry.first.find(kTemporaryStem) != std::string::npos;
    }));
  }

  int64_t wallClockNs() override { return now; }

  FileResult openExisting(std::string_view name, FileHandle& handle) override {
    log.push_back("openExisting " + std::string(name));
    const auto it = files.find(std::string(name));
    if (it == files.end()) return FileResult::NotFound;
    handle = add(it->second);
    return FileResult::Ok;
  }
  FileResult openToRead(std::string_view name, FileHandle& handle) override {
    log.push_back("openToRead " + std::string(name));
    // Leaves two lines in the log, its own and then that of openExisting.
    return openExisting(name, handle);
  }
  bool exists(std::string_view name) override {
    log.push_back("exists " + std::string(name));
    return files.count(std::string(name)) != 0;
  }
  std::string foundPath(std::string_view name) override {
    log.push_back("foundPath " + std::string(name));
    return std::string(name);
  }
  FileResult findTarget(std::string_view name, NewFileTarget& target) override {
    log.push_back("findTarget " + std::string(name));
    target.path = std::string(name);
    const auto it = files.find(target.path);
    target.existed = it != files.end();
    // A missing target is no failure: the result is still Ok, with `existed` false and this
    // default mode.
    target.mode = target.existed ? it->second->mode : 0644;
    return FileResult::Ok;
  }
  std::vector<TemporaryEntry> listTemporaries(const std::string&) override { return beside; }
  void removeBeside(const std::string&, const std::string& name) override {
    // Only noted: neither `beside` nor `files` changes.
    log.push_back("removeBeside " + name);
  }
  bool createTemporary(const std::string& targetPath, FileHandle& handle,
                       std::string& temporary) override {
    log.push_back("createTemporary");
    if (noTemporary) return false;
    // next_ is also the handle that add gives out below, so handle 5 goes with "tmp105" and no two
    // temporaries share a name.
    temporary = directoryOf(targetPath) + kTemporaryStem + "tmp" + std::to_string(100 + next_);
    auto file = std::make_shared<File>();
    files[temporary] = file;
    handle = add(file);
    return true;
  }
  void discardTemporary(const std::string& temporary) override {
    log.push_back("discardTemporary");
    files.erase(temporary);
  }
  bool replace(const std::string& temporary, const NewFileTarget& target, bool& refused) override {
    log.push_back("replace");
    if (renameRefused || renameFails) {
      // Written only on failure; after a success the caller's value stands.
      refused = renameRefused;
      return false;
    }
    // The temporary must still be in `files`, or [] would put a null record under the target. Its
    // open handle now reads and writes the target.
    files[target.path] = files[temporary];
    files.erase(temporary);
    return true;
  }
  void giveOwner(FileHandle, const NewFileTarget&) override { log.push_back("giveOwner"); }
  bool giveMode(FileHandle handle, const NewFileTarget& target) override {
    log.push_back("giveMode");
    if (modeFails) return false;
    handles.at(handle).file->mode = target.mode;
    return true;
  }
  bool openInPlace(const std::string& targetPath, FileHandle& handle) override {
    log.push_back("openInPlace");
    if (noInPlace) return false;
    // A missing target is created here, while an existing one keeps its bytes: nothing is
    // truncated.
    auto& file = files[targetPath];
    if (!file) file = std::make_shared<File>();
    handle = add(file);
    return true;
  }
  bool reopenInPlace(const std::string& targetPath, FileHandle handle) override {
    log.push_back("reopenInPlace");
    const auto it = files.find(targetPath);
    if (noInPlace || it == files.end()) return false;
    // The handle keeps its number but leaves the temporary's record for the target's, starting
    // again at position 0.
    handles.at(handle) = Open{it->second, 0};
    return true;
  }
  bool readNext(FileHandle handle, std::span<uint8_t> bytes, size_t& count) override {
    Open& at = handles.at(handle);
    const std::string& data = at.file->bytes;
    // Filling starts at the `count` passed in, so the caller zeroes it first. Five bytes read
    // through a buffer of four then give counts of 4, 1 and 0.
    while (count < bytes.size() && at.position < static_cast<int64_t>(data.size())) {
      bytes[count++] = static_cast<uint8_t>(data[static_cast<size_t>(at.position++)]);
    }
    return true;
  }
  bool readAt(FileHandle handle, int64_t offset, std::span<char> bytes) override {
    const std::string& data = handles.at(handle).file->bytes;
    // All or nothing: 4 bytes at offset 8 of a 10-byte file copy none.
    if (offset + static_cast<int64_t>(bytes.size()) > static_cast<int64_t>(data.size())) {
      return false;
    }
    std::copy_n(data.begin() + offset, bytes.size(), bytes.begin());
    return true;
  }
  bool writeAt(FileHandle handle, int64_t offset, std::span<const char> bytes,
               size_t& written) override {
    log.push_back("writeAt");
    written = 0;
    if (writeFails) return false;
    std::string& data = handles.at(handle).file->bytes;
    const auto end = static_cast<size_t>(offset) + bytes.size();
    // Must come before data.begin() is taken, as growing may move the bytes. A gap fills with
    // zeros: 2 bytes at offset 5 of a 3-byte file make it 7 long.
    if (data.size() < end) data.resize(end);
    std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
    written = bytes.size();
    return true;
  }
  bool cut(FileHandle handle, int64_t length) override {
    // A length past the end grows the file with zero bytes.
    handles.at(handle).file->bytes.resize(static_cast<size_t>(length));
    return true;
  }
  bool sync(FileHandle) override {
    log.push_back("sync");
    return true;
  }
  bool seekEnd(FileHandle handle, int64_t& end) override {
    const File& file = *handles.at(handle).file;
    // Reports the end without moving the read position.
    end = file.size >= 0 ? file.size : static_cast<int64_t>(file.bytes.size());
    return true;
  }
  void close(FileHandle handle) override {
    log.push_back("close");
    // The record itself goes only when no path and no other handle holds it.
    handles.erase(handle);
  }

 private:
  static std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The slash is kept so that a name can be appended directly: "a/b.set" gives "a/", and "b.set"
    // gives an empty string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }
  FileHandle add(std::shared_ptr<File> file) {
    // Numbers only go up, so a closed handle is never given out again.
    const FileHandle handle = next_++;
    handles[handle] = Open{std::move(file), 0};
    return handle;
  }

  FileHandle next_ = 5;
};

}  // namespace tavo
