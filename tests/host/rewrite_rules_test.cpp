// What a rewrite does on every host: which temporaries a killed run left, and
// the rewrite in place over a file that fails where a test says.
#include "host/rewrite_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavo {
namespace {

// File times and the run's start are counted in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

TEST(RewriteRules, OnlyAnOrdinaryTemporaryOfOursOlderThanTheRunIsStale) {
  constexpr int64_t kStart = 1'000 * kSecond;
  struct Case {
    const char* why;
    TemporaryEntry entry;
    bool stale;
  };
  // A stale name is ".tavo-" and exactly six letters or digits. The rows that expect false differ
  // from a stale entry in one respect each. The two at the slack mark its edge: exactly two
  // seconds before the start is still kept, one nanosecond earlier is stale.
  const Case cases[] = {
      {"left an hour ago", {".tavo-Ab3xY9", true, true, kStart - 3600 * kSecond}, true},
      {"just over the slack", {".tavo-000000", true, true, kStart - 2 * kSecond - 1}, true},
      {"within the slack of file times", {".tavo-Ab3xY9", true, true, kStart - 2 * kSecond}, false},
      {"another run's, made since", {".tavo-Young1", true, true, kStart + kSecond}, false},
      {"another user's", {".tavo-Their1", true, false, kStart - 3600 * kSecond}, false},
      {"a directory", {".tavo-Dir123", false, true, kStart - 3600 * kSecond}, false},
      {"too short", {".tavo-short", true, true, kStart - 3600 * kSecond}, false},
      {"too long", {".tavo-Ab3xY9z", true, true, kStart - 3600 * kSecond}, false},
      {"a prefix before the stem", {"x.tavo-Ab3xY9", true, true, kStart - 3600 * kSecond}, false},
      {"not a letter or digit", {".tavo-Ab3x.9", true, true, kStart - 3600 * kSecond}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(staleTemporary(c.entry, kStart), c.stale) << c.why;
}

// A file in memory whose first write takes only `firstRoom` bytes (later
// ones take all) and that may refuse to be read.
class FakeInPlace : public InPlaceFile {
 public:
  explicit FakeInPlace(std::string bytes) : bytes_(std::move(bytes)) {}
  bool size(int64_t& bytes) override {
    bytes = static_cast<int64_t>(bytes_.size());
    return true;
  }
  // Asking for more than the file holds fails as a whole and copies nothing.
  bool readStart(std::span<char> bytes) override {
    if (!readable_ || bytes.size() > bytes_.size()) return false;
    std::copy_n(bytes_.begin(), bytes.size(), bytes.begin());
    return true;
  }
  bool writeStart(std::span<const char> bytes, size_t& written) override {
    // Just the first write is limited, so a second one, which puts the old bytes back, can
    // succeed.
    written = writes_++ == 0 ? std::min(bytes.size(), firstRoom_) : bytes.size();
    // Grows the file but does not shrink it: after a shorter write the old tail remains until
    // cut() is called.
    if (bytes_.size() < written) bytes_.resize(written);
    std::copy_n(bytes.begin(), written, bytes_.begin());
    // A short write reports failure, but the bytes it took stay in the file and `written` tells
    // how many.
    return written == bytes.size();
  }
  bool cut(int64_t length) override {
    if (length == 0) emptied_ = true;
    bytes_.resize(static_cast<size_t>(length));
    return true;
  }
  bool sync() override { return true; }

  std::string bytes_;
  size_t firstRoom_ = 1 << 20;
  bool readable_ = true;
  bool emptied_ = false;  // cut to nothing at some point
  int writes_ = 0;
};

// A view without a copy: the string must outlive its use, which a temporary in the call's own
// argument does.
std::span<const uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(RewriteInPlace, NewBytesGoOverTheOldAndTheFileIsCutOnlyBehindThem) {
  // 19 bytes replaced by 10. Right after the write the file holds "new recordld record", and the
  // cut to 10 removes the rest.
  FakeInPlace file("a longer old record");
  ASSERT_TRUE(rewriteInPlace(file, bytes("new record")));
  EXPECT_EQ(file.bytes_, "new record");
  EXPECT_FALSE(file.emptied_);
}

TEST(RewriteInPlace, AWriteThatFailsPartWayPutsTheOldBytesBack) {
  struct Case {
    const char* why;
    std::string old;
    size_t room;
    bool readable;
    std::string after;
  };
  // The new text has 13 bytes. With room for 4, "OLD RECORD" becomes "new RECORD" until its old
  // bytes are written back. With room for 7, "OLD" has grown to "new set", so putting it back also
  // takes a cut to 3.
  const Case cases[] = {
      {"refused at once", "OLD RECORD", 0, true, "OLD RECORD"},
      {"cut short inside the old bytes", "OLD RECORD", 4, true, "OLD RECORD"},
      {"cut short past the old bytes", "OLD", 7, true, "OLD"},
      // Write-only: nothing to put back, what was written stands.
      {"cut short, the old bytes unreadable", "OLD RECORD", 4, false, "new RECORD"},
  };
  for (const Case& c : cases) {
    FakeInPlace file(c.old);
    file.firstRoom_ = c.room;
    file.readable_ = c.readable;
    EXPECT_FALSE(rewriteInPlace(file, bytes("new settings!"))) << c.why;
    EXPECT_EQ(file.bytes_, c.after) << c.why;
    // Restoring must not pass through an empty file either, since a run killed at that moment
    // would leave neither the old bytes nor the new.
    EXPECT_FALSE(file.emptied_) << c.why;
  }
}

}  // namespace
}  // namespace tavo
