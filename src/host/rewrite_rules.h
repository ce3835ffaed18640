// What a rewrite of a file does the same on every host (the DOS-files
// machine, dos_files.cpp, over the platform's file system): the names its
// temporaries carry, which of them a killed run left behind, and the rewrite
// in place where no temporary may replace the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavo {

// A temporary is ".tavo-" and six letters or digits, beside its target.
inline constexpr char kTemporaryStem[] = ".tavo-";
inline constexpr size_t kTemporaryTail = 6;  // the XXXXXX that mkostemp fills in
bool temporaryName(std::string_view name);

// What the host saw of a directory entry that may be a temporary.
struct TemporaryEntry {
  std::string name;
  bool ordinaryFile = false;  // no directory, link or device
  bool ours = false;          // this user's, or the file system keeps no owner
  int64_t changedNs = 0;      // last written, on the wall clock
};
// A temporary that a killed run left: one of this user's ordinary files of
// that name, older than this run (`runStartNs`, the same wall clock) by more
// than file times lag the clock; a run going on beside this one made its own
// later.
bool staleTemporary(const TemporaryEntry& entry, int64_t runStartNs);

// The file a rewrite in place goes over, as the host reaches it. Each call
// returns false on failure.
class InPlaceFile {
 public:
  virtual ~InPlaceFile() = default;
  virtual bool size(int64_t& bytes) = 0;
  // Reads all of `bytes` from the start of the file.
  virtual bool readStart(std::span<char> bytes) = 0;
  // Writes `bytes` from the start of the file; `written` counts what reached it.
  virtual bool writeStart(std::span<const char> bytes, size_t& written) = 0;
  virtual bool cut(int64_t length) = 0;
  virtual bool sync() = 0;
};

// The new bytes go over the old ones, and the file is cut behind them only
// once all of them are there: a rewrite of the fixed-size record never needs
// the file empty first, so a write refused at once (over the size limit, a
// full disk) leaves the old file as it was. One that fails part way puts the
// old bytes back over what it wrote, where the file could be read and was
// small enough to keep.
bool rewriteInPlace(InPlaceFile& file, std::span<const uint8_t> bytes);

}  // namespace tavo
