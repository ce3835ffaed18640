// inotify as the watch uses it, on files in a scratch directory: which
// changes of a watched name count, for the image and for a device node.
#include "host/posix_file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/interrupt.h"
#include "support/binary_run.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Long enough for an event that is coming: inotify queues it as the call
// that causes it returns.
constexpr int kNoEventMs = 50;

void writeBytes(const fs::path& path, const std::string& bytes, int flags) {
  const int fd = ::open(path.c_str(), flags, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Change {
  const char* name;
  std::function<void(const fs::path& dir)> make;
  WatchWait contents;    // watched for its contents (the image)
  WatchWait appearance;  // watched for its return (a device node)
};

TEST(PosixFileWatch, WhichChangesOfAWatchedNameCount) {
  const Change changes[] = {
      {"written in place",
       [](const fs::path& d) { writeBytes(d / "ROM27.bin", "new", O_WRONLY | O_TRUNC); },
       WatchWait::Changed, WatchWait::Quiet},
      {"replaced by a rename",
       [](const fs::path& d) {
         writeBytes(d / "ROM27.tmp", "new", O_WRONLY | O_CREAT);
         fs::rename(d / "ROM27.tmp", d / "ROM27.bin");
       },
       WatchWait::Changed, WatchWait::Changed},
      {"created after removal",
       [](const fs::path& d) {
         fs::remove(d / "ROM27.bin");
         writeBytes(d / "ROM27.bin", "new", O_WRONLY | O_CREAT);
       },
       WatchWait::Changed, WatchWait::Changed},
      // The kernel reports a new modification time alone as a write.
      {"given a new modification time",
       [](const fs::path& d) { fs::last_write_time(d / "ROM27.bin", {}); }, WatchWait::Changed,
       WatchWait::Quiet},
      {"given new rights",
       [](const fs::path& d) {
         fs::permissions(d / "ROM27.bin", fs::perms::owner_read | fs::perms::owner_write);
       },
       WatchWait::Changed, WatchWait::Changed},
      {"written in another case",
       [](const fs::path& d) { writeBytes(d / "rom27.BIN", "new", O_WRONLY | O_CREAT); },
       WatchWait::Changed, WatchWait::Changed},
      // The run opens the image for reading and writing and reads it.
      {"opened for writing, read and closed",
       [](const fs::path& d) {
         const int fd = ::open((d / "ROM27.bin").c_str(), O_RDWR);
         char byte = 0;
         EXPECT_EQ(::read(fd, &byte, 1), 1);
         ::close(fd);
       },
       WatchWait::Quiet, WatchWait::Quiet},
      {"another file of the directory",
       [](const fs::path& d) {
         writeBytes(d / "tavo.set", "x", O_WRONLY | O_CREAT);
         fs::rename(d / "tavo.set", d / "tavo.old");
       },
       WatchWait::Quiet, WatchWait::Quiet},
  };
  for (const Change& change : changes) {
    for (const WatchFor what : {WatchFor::Contents, WatchFor::Appearance}) {
      SCOPED_TRACE(std::string(change.name) +
                   (what == WatchFor::Contents ? ", contents" : ", appearance"));
      ScratchDir dir;
      writeBytes(dir.path() / "ROM27.bin", "old", O_WRONLY | O_CREAT);
      PosixFileWatch watch;
      std::string why;
      ASSERT_TRUE(watch.watchFile((dir.path() / "ROM27.bin").string(), what, why)) << why;
      change.make(dir.path());
      const WatchWait expected = what == WatchFor::Contents ? change.contents : change.appearance;
      EXPECT_EQ(watch.wait(kNoEventMs), expected);
    }
  }
}

TEST(PosixFileWatch, ASignalEndsTheWaitAndAMissingDirectoryIsRefused) {
  ScratchDir dir;
  PosixFileWatch watch;
  std::string why;
  EXPECT_FALSE(
      watch.watchFile((dir.path() / "none" / "ROM27.bin").string(), WatchFor::Contents, why));
  EXPECT_NE(why.find("cannot watch "), std::string::npos) << why;
  ASSERT_TRUE(watch.watchFile((dir.path() / "ROM27.bin").string(), WatchFor::Contents, why));
  ASSERT_TRUE(installInterruptHandlers());
  std::raise(SIGINT);  // noted, before the wait: the wait must not sleep through it
  EXPECT_EQ(watch.wait(-1), WatchWait::Interrupted);
  clearPendingSignal();
  EXPECT_EQ(watch.wait(kNoEventMs), WatchWait::Quiet);
  EXPECT_EQ(watch.timeOfDay().size(), 8u);
}

}  // namespace
}  // namespace tavo
