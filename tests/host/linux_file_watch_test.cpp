// inotify as the watch uses it, on files in a scratch directory: which
// changes of a watched name count, for the image and for a device node, and
// how the way to it is followed when directories and links change.
#include "host/linux_file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/interrupt.h"
#include "support/binary_run.h"

namespace tavo {

// A failed expectation names the result.
void PrintTo(WatchWait result, std::ostream* out) {
  constexpr const char* kNames[] = {"Changed", "Quiet", "Interrupted", "Failed"};
  *out << kNames[static_cast<int>(result)];
}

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

TEST(LinuxFileWatch, WhichChangesOfAWatchedNameCount) {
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
      LinuxFileWatch watch;
      std::string why;
      ASSERT_TRUE(watch.watchFile((dir.path() / "ROM27.bin").string(), what, why)) << why;
      change.make(dir.path());
      const WatchWait expected = what == WatchFor::Contents ? change.contents : change.appearance;
      EXPECT_EQ(watch.wait(kNoEventMs), expected);
    }
  }
}

TEST(LinuxFileWatch, ASignalEndsTheWait) {
  ScratchDir dir;
  LinuxFileWatch watch;
  std::string why;
  ASSERT_TRUE(watch.watchFile((dir.path() / "ROM27.bin").string(), WatchFor::Contents, why));
  ASSERT_TRUE(installInterruptHandlers());
  std::raise(SIGINT);  // noted, before the wait: the wait must not sleep through it
  EXPECT_EQ(watch.wait(-1), WatchWait::Interrupted);
  clearPendingSignal();
  EXPECT_EQ(watch.wait(kNoEventMs), WatchWait::Quiet);
  EXPECT_EQ(watch.timeOfDay().size(), 8u);
}

// What a build tree, a clean build or udev does to the way to a watched
// file, step by step: each step, then what the next wait reports.
struct Step {
  std::function<void(const fs::path& dir)> make;
  WatchWait expected;
};
struct Way {
  const char* name;
  const char* watched;  // below the scratch directory
  WatchFor what;
  std::function<void(const fs::path& dir)> before;  // the tree when the watch starts
  std::vector<Step> steps;
};

void makeDirectories(const fs::path& path) {
  fs::create_directories(path);
}

TEST(LinuxFileWatch, TheWayToAWatchedFileIsFollowed) {
  const auto nothing = [](const fs::path&) {};
  const Way ways[] = {
      {"the image's directory removed, then made again with the image",
       "build/ROM27.bin",
       WatchFor::Contents,
       [](const fs::path& d) {
         makeDirectories(d / "build");
         writeBytes(d / "build/ROM27.bin", "old", O_WRONLY | O_CREAT);
       },
       {{[](const fs::path& d) { fs::remove_all(d / "build"); }, WatchWait::Quiet},
        {[](const fs::path& d) { makeDirectories(d / "build"); }, WatchWait::Quiet},
        {[](const fs::path& d) { writeBytes(d / "build/ROM27.bin", "new", O_WRONLY | O_CREAT); },
         WatchWait::Changed}}},
      {"the image's directory made again during a load, the image with it",
       "build/ROM27.bin",
       WatchFor::Contents,
       [](const fs::path& d) {
         makeDirectories(d / "build");
         writeBytes(d / "build/ROM27.bin", "old", O_WRONLY | O_CREAT);
       },
       {{[](const fs::path& d) {
           fs::remove_all(d / "build");
           makeDirectories(d / "build");
           writeBytes(d / "build/ROM27.bin", "new", O_WRONLY | O_CREAT);
         },
         WatchWait::Changed}}},
      {"a deeper directory missing at the start",
       "out/rom/ROM27.bin",
       WatchFor::Contents,
       nothing,
       {{[](const fs::path& d) { makeDirectories(d / "out/rom"); }, WatchWait::Quiet},
        {[](const fs::path& d) { writeBytes(d / "out/rom/ROM27.bin", "new", O_WRONLY | O_CREAT); },
         WatchWait::Changed}}},
      {"the directory renamed away and a new one renamed into place",
       "build/ROM27.bin",
       WatchFor::Contents,
       [](const fs::path& d) {
         makeDirectories(d / "build");
         writeBytes(d / "build/ROM27.bin", "old", O_WRONLY | O_CREAT);
       },
       {{[](const fs::path& d) { fs::rename(d / "build", d / "build.old"); }, WatchWait::Quiet},
        {[](const fs::path& d) { writeBytes(d / "build.old/ROM27.bin", "x", O_WRONLY); },
         WatchWait::Quiet},
        {[](const fs::path& d) {
           makeDirectories(d / "build.new");
           writeBytes(d / "build.new/ROM27.bin", "new", O_WRONLY | O_CREAT);
           fs::rename(d / "build.new", d / "build");
         },
         WatchWait::Changed},
        {[](const fs::path& d) { writeBytes(d / "build/ROM27.bin", "again", O_WRONLY); },
         WatchWait::Changed}}},
      {"an image that is a link: its target written in place and by a rename",
       "ROM27.bin",
       WatchFor::Contents,
       [](const fs::path& d) {
         makeDirectories(d / "out");
         writeBytes(d / "out/rom.bin", "old", O_WRONLY | O_CREAT);
         fs::create_symlink("out/rom.bin", d / "ROM27.bin");
       },
       {{[](const fs::path& d) { writeBytes(d / "out/rom.bin", "new", O_WRONLY | O_TRUNC); },
         WatchWait::Changed},
        {[](const fs::path& d) {
           writeBytes(d / "out/rom.tmp", "newer", O_WRONLY | O_CREAT);
           fs::rename(d / "out/rom.tmp", d / "out/rom.bin");
         },
         WatchWait::Changed},
        {[](const fs::path& d) { writeBytes(d / "out/other.bin", "x", O_WRONLY | O_CREAT); },
         WatchWait::Quiet}}},
      {"an image that is a link given a new target",
       "ROM27.bin",
       WatchFor::Contents,
       [](const fs::path& d) {
         makeDirectories(d / "a");
         makeDirectories(d / "b");
         writeBytes(d / "a/rom.bin", "old", O_WRONLY | O_CREAT);
         writeBytes(d / "b/rom.bin", "old", O_WRONLY | O_CREAT);
         fs::create_symlink(d / "a/rom.bin", d / "ROM27.bin");
       },
       {{[](const fs::path& d) {
           fs::create_symlink(d / "b/rom.bin", d / "ROM27.new");
           fs::rename(d / "ROM27.new", d / "ROM27.bin");
         },
         WatchWait::Changed},
        {[](const fs::path& d) { writeBytes(d / "b/rom.bin", "new", O_WRONLY | O_TRUNC); },
         WatchWait::Changed},
        {[](const fs::path& d) { writeBytes(d / "a/rom.bin", "new", O_WRONLY | O_TRUNC); },
         WatchWait::Quiet}}},
      {"a link to a link, the last target written",
       "ROM27.bin",
       WatchFor::Contents,
       [](const fs::path& d) {
         makeDirectories(d / "out/deep");
         writeBytes(d / "out/deep/rom.bin", "old", O_WRONLY | O_CREAT);
         fs::create_symlink("deep/rom.bin", d / "out/rom.bin");
         fs::create_symlink("out/rom.bin", d / "ROM27.bin");
       },
       {{[](const fs::path& d) { writeBytes(d / "out/deep/rom.bin", "new", O_WRONLY | O_TRUNC); },
         WatchWait::Changed}}},
      {"a device's directory removed on unplug, made again with its link",
       "serial/by-id/usb-adapter",
       WatchFor::Appearance,
       [](const fs::path& d) {
         makeDirectories(d / "serial/by-id");
         writeBytes(d / "tty", "", O_WRONLY | O_CREAT);
         fs::create_symlink("../../tty", d / "serial/by-id/usb-adapter");
       },
       {{[](const fs::path& d) { fs::remove_all(d / "serial"); }, WatchWait::Quiet},
        {[](const fs::path& d) {
           makeDirectories(d / "serial/by-id");
           fs::create_symlink("../../tty", d / "serial/by-id/usb-adapter");
         },
         WatchWait::Changed},
        // Written to, the device is no new device.
        {[](const fs::path& d) { writeBytes(d / "tty", "bytes", O_WRONLY); }, WatchWait::Quiet}}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ScratchDir dir;
    way.before(dir.path());
    LinuxFileWatch watch;
    std::string why;
    ASSERT_TRUE(watch.watchFile((dir.path() / way.watched).string(), way.what, why)) << why;
    for (size_t i = 0; i < way.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      way.steps[i].make(dir.path());
      EXPECT_EQ(watch.wait(kNoEventMs), way.steps[i].expected);
      // What is left of a change is settled within the settle time.
      while (watch.wait(kNoEventMs) == WatchWait::Changed) {
      }
    }
  }
}

// A burst of changes that overflows the kernel's queue may have hidden the
// image's own: the overflow counts as a change.
TEST(LinuxFileWatch, AnOverflowOfTheQueueCountsAsAChange) {
  ScratchDir dir;
  writeBytes(dir.path() / "ROM27.bin", "old", O_WRONLY | O_CREAT);
  LinuxFileWatch watch;
  std::string why;
  ASSERT_TRUE(watch.watchFile((dir.path() / "ROM27.bin").string(), WatchFor::Contents, why));
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 0;
  ASSERT_TRUE(limitFile >> limit) << "the kernel's inotify queue limit cannot be read";
  ASSERT_LT(limit, 1'000'000u) << "a queue too long to fill here: " << limit;
  // Other files of the directory fill the queue; the image's write comes after.
  for (size_t i = 0; i <= limit; ++i) {
    writeBytes(dir.path() / ("obj" + std::to_string(i) + ".o"), "", O_WRONLY | O_CREAT);
  }
  writeBytes(dir.path() / "ROM27.bin", "new", O_WRONLY | O_TRUNC);
  EXPECT_EQ(watch.wait(kNoEventMs), WatchWait::Changed);
}

// In a child of the test: with no descriptor left, inotify cannot be had.
// The descriptors are free again before the watch is used, so the reason
// must be the one the system gave at the failing call. Exits 0 when both
// the watch and the wait say it.
void watchWithoutDescriptors(const std::string& image) {
  // One made while descriptors are there: a sanitizer's first check of the
  // type needs one of its own.
  { LinuxFileWatch warm; }
  const rlimit few{64, 64};
  ::setrlimit(RLIMIT_NOFILE, &few);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(2)) >= 0;) taken.push_back(fd);
  auto watch = std::make_unique<LinuxFileWatch>();
  for (int fd : taken) ::close(fd);
  std::string why;
  const bool watched = watch->watchFile(image, WatchFor::Contents, why);
  const WatchWait waited = watch->wait(0);
  std::fprintf(stderr, "[%s] [%s]\n", why.c_str(), watch->failure().c_str());
  std::_Exit(!watched && waited == WatchWait::Failed ? 0 : 1);
}

// Each failure with its own reason, as the system gave it at the failing call.
TEST(LinuxFileWatch, AWatchThatCannotBeHadSaysWhy) {
  ScratchDir dir;
  const std::string image = (dir.path() / "ROM27.bin").string();
  EXPECT_EXIT(watchWithoutDescriptors(image), ::testing::ExitedWithCode(0),
              "\\[cannot watch files \\(inotify\\): Too many open files\\] "
              "\\[cannot watch files \\(inotify\\): Too many open files\\]");
}

}  // namespace
}  // namespace tavo
