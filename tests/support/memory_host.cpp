/*
 * Plays the host for a test out of plain data: a screen object, a map of named files and a clock
 * that only adds up. A name goes through resolve to the directory's own spelling, and an open or
 * create then hands out a handle whose entry carries that name and a read position. Replacing a
 * file takes createFile, prepareFile and commitFile in that order, and the map gets the new bytes
 * only at the commit. Injected faults are looked up by the resolved name, and the test's hooks run
 * in the middle of these calls, so they may change the files under them.
 */
#include "support/memory_host.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/name_match.h"

namespace tavo {

std::string MemoryHost::commandTail() {
  // A longer tail is cut, not refused: of 130 bytes the last four are dropped.
  return tail.substr(0, std::min<size_t>(tail.size(), 126));
}

void MemoryHost::printText(std::string_view text) {
  screen.printText(text);
}
void MemoryHost::printChar(uint8_t glyph) {
  screen.putGlyph(glyph);
}
void MemoryHost::printCounted(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) screen.putGlyph(b);
}
CursorPos MemoryHost::getCursor() {
  return screen.cursor();
}
void MemoryHost::setCursor(CursorPos pos) {
  screen.setCursor(pos);
}

void MemoryHost::waitMicroseconds(uint32_t microseconds) {
  if (onWait) onWait(microseconds);
  // The hook has already run, so it sees neither this wait in the list nor its time on the clock.
  waits.push_back(microseconds);
  clockMicroseconds += microseconds;
}

std::optional<std::string> MemoryHost::resolve(std::string_view name) const {
  // The matcher gets a copy of the names, in the map's sorted order, so it never touches the files
  // themselves.
  std::vector<std::string> names;
  for (const auto& [n, file] : files) names.push_back(n);
  return matchDosName(name, std::move(names));
}

FileResult MemoryHost::openFile(std::string_view name, FileHandle& handle) {
  return openExisting(name, handle, true);
}

FileResult MemoryHost::openFileToRead(std::string_view name, FileHandle& handle) {
  return openExisting(name, handle, false);
}

FileResult MemoryHost::openExisting(std::string_view name, FileHandle& handle, bool toWrite) {
  // As every platform's files: a device's name is no file.
  if (isDeviceName(name.substr(0, name.find('\0')))) return FileResult::DeviceName;
  auto found = resolve(name);
  if (!found) return FileResult::NotFound;
  if (onOpen) onOpen(*found);
  // The hook may have removed the file, so it is looked up again. Without this, the read-only test
  // below would put an empty file back through operator[].
  if (!files.count(*found)) return FileResult::NotFound;
  if (faults.refuseOpen.count(*found)) return FileResult::Refused;
  if (auto refusal = faults.refuseAs.find(*found); refusal != faults.refuseAs.end()) {
    return refusal->second;
  }
  if (toWrite && files[*found].readOnly) return FileResult::ReadOnly;
  // Numbers only count up, so a closed handle is not handed out again and later calls with it
  // fail. A refused open never gets here and leaves the caller's handle alone.
  handle = next_++;
  handles_[handle] = Open{*found, 0, false, std::nullopt};
  return FileResult::Ok;
}

bool MemoryHost::fileExists(std::string_view name) {
  return !isDeviceName(name.substr(0, name.find('\0'))) && resolve(name).has_value();
}

FileResult MemoryHost::createFile(std::string_view name, FileHandle& handle) {
  if (isDeviceName(name.substr(0, name.find('\0')))) return FileResult::DeviceName;
  // An existing file keeps the directory's spelling; a new one takes the name as given. Faults for
  // a new file must therefore use exactly the caller's spelling.
  std::string target = resolve(name).value_or(std::string(name));
  if (faults.failCreate.count(target)) return FileResult::Refused;
  if (auto refusal = faults.refuseAs.find(target); refusal != faults.refuseAs.end()) {
    return refusal->second;
  }
  if (files.count(target) && files[target].readOnly) return FileResult::Refused;
  handle = next_++;
  // Only the handle is made here; the file map is not touched, so an old file can still be read
  // under its name.
  handles_[handle] = Open{target, 0, true, std::nullopt};
  return FileResult::Ok;
}

FileResult MemoryHost::readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
  // Set first, so that every failure reports zero bytes.
  count = 0;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return FileResult::Failed;
  Open& open = it->second;
  if (faults.failRead.count(open.name)) return FileResult::Failed;
  const std::vector<uint8_t>& data = files[open.name].bytes;
  // At or past the end the read is Ok with a count of 0. A 10-byte file read into 4 bytes gives 4,
  // 4, 2, then 0. The test also keeps the subtraction below from wrapping when the file has shrunk
  // since the last read.
  if (open.position < data.size()) {
    count = std::min(bytes.size(), data.size() - open.position);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(open.position), count, bytes.begin());
    open.position += count;
  }
  return FileResult::Ok;
}

FileResult MemoryHost::prepareFile(FileHandle handle, std::span<const uint8_t> bytes) {
  auto it = handles_.find(handle);
  // Takes one set of contents per created handle: an opened file, or a second call after a
  // successful one, fails. An injected write failure stores nothing, so the call can be tried
  // again.
  if (it == handles_.end() || !it->second.created || it->second.prepared) {
    return FileResult::Failed;
  }
  // Like the real host, a failed write leaves the old file whole.
  if (faults.failWrite.count(it->second.name)) return FileResult::Failed;
  if (onPrepare) onPrepare(it->second.name);
  it->second.prepared.emplace(bytes.begin(), bytes.end());
  return FileResult::Ok;
}

FileResult MemoryHost::commitFile(FileHandle handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end() || !it->second.prepared) return FileResult::Failed;
  Open& open = it->second;
  // The prepared bytes and the created mark are given up before the fault is checked. A failed
  // commit thus uses up the handle: neither prepareFile nor commitFile works on it again.
  std::vector<uint8_t> bytes = std::move(*open.prepared);
  open.prepared.reset();
  open.created = false;
  if (faults.failCommit.count(open.name)) return FileResult::Failed;
  if (onCommit) onCommit(open.name);
  // Looked up after the hook, which still sees the old contents and may alter the map. Only the
  // bytes are replaced, so an existing file's other fields stay.
  File& file = files[open.name];
  file.bytes = std::move(bytes);
  open.position = file.bytes.size();
  return FileResult::Ok;
}

FileResult MemoryHost::seekEnd(FileHandle handle, uint32_t& size) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return FileResult::Failed;
  if (faults.failSeek.count(it->second.name)) return FileResult::Failed;
  size = static_cast<uint32_t>(files[it->second.name].bytes.size());
  // Reads from here return 0 bytes until the file grows.
  it->second.position = files[it->second.name].bytes.size();
  return FileResult::Ok;
}

void MemoryHost::closeFile(FileHandle handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  // Like the real host, a created file takes its contents at the first write
  // or at its commit; closed before that, the old file stays as it was.
  handles_.erase(it);
}

void MemoryHost::note(std::string_view line) {
  notes.emplace_back(line);
}

bool MemoryHost::writeOutput(std::string_view text) {
  if (outputFails) {
    // The failure shows up both as the result and in the notes; the output collected so far stays
    // unchanged.
    notes.emplace_back("standard output could not be written");
    return false;
  }
  output += text;
  return true;
}

int MemoryHost::endRun(RunExit how) {
  // Only records how the run ended and returns to the caller; any ending but Done gives 1.
  exit = how;
  return how == RunExit::Done ? 0 : 1;
}

}  // namespace tavo
