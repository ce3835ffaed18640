#include "host/rewrite_rules.h"

#include <algorithm>
#include <string>

namespace tavo {

namespace {

// A file rewritten in place is kept in memory up to this size, so that a
// write that fails part way can put the old bytes back.
constexpr int64_t kRestoreLimit = 65536;

// File times lag the clock (a kernel tick; 2 s on a FAT disk): a temporary
// counts as older than the run only by more than this.
constexpr int64_t kFileTimeSlackNs = 2'000'000'000;

}  // namespace

bool temporaryName(std::string_view name) {
  const std::string_view stem = kTemporaryStem;
  if (name.size() != stem.size() + kTemporaryTail || name.substr(0, stem.size()) != stem) {
    return false;
  }
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
}

bool staleTemporary(const TemporaryEntry& entry, int64_t runStartNs) {
  return temporaryName(entry.name) && entry.ordinaryFile && entry.ours &&
         entry.changedNs < runStartNs - kFileTimeSlackNs;
}

bool rewriteInPlace(InPlaceFile& file, std::span<const uint8_t> bytes) {
  int64_t size = 0;
  if (!file.size(size)) return false;
  std::string old;
  bool keepOld = size <= kRestoreLimit;
  if (keepOld) {
    old.resize(static_cast<size_t>(size));
    keepOld = file.readStart(old);  // not where the file is write-only
  }
  const std::span<const char> text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t written = 0;
  bool ok = file.writeStart(text, written);
  const auto length = static_cast<int64_t>(bytes.size());
  if (ok && size > length) ok = file.cut(length);
  ok = ok && file.sync();
  if (ok) return true;
  if (keepOld) {
    size_t restored = 0;
    file.writeStart(std::span<const char>(old).first(std::min(written, old.size())), restored);
    if (written > old.size() && !file.cut(size)) {
      // the old bytes are back; only a tail of new ones stays behind them
    }
    file.sync();
  }
  return false;
}

}  // namespace tavo
