// The result's file on POSIX: a plain file replaced whole, never seen half
// written; a FIFO streamed; standard output by name; what cannot be written
// refused before the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "report/result_file.h"
#include "support/binary_run.h"

namespace tavo {
namespace {

using testing::ScratchDir;

// The callback answers false on each call, and `why` takes the reason when the pointer comes back
// null. Inside this namespace a plain open() finds this helper, so the POSIX call further down is
// spelled ::open().
std::unique_ptr<ResultFile> open(const std::string& path, std::string& why) {
  return openResultFile(
      path, [] { return false; }, why);
}

std::vector<std::string> names(const ScratchDir& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    found.push_back(e.path().filename().string());
  }
  // A directory iterator gives its entries in no set order, so they are sorted before a test
  // compares them.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ResultFile, APlainFileIsReplacedWholeAtEachLine) {
  ScratchDir dir;
  dir.write("out.json", {'o', 'l', 'd'});
  const std::string path = (dir.path() / "out.json").string();
  std::string why;
  {
    auto file = open(path, why);
    ASSERT_TRUE(file) << why;
    EXPECT_FALSE(file->toStandardOutput());
    // Until the first line the old file stands as it was.
    EXPECT_EQ(dir.readText("out.json"), "old");
    ASSERT_TRUE(file->write("{\"a\":1}\n", why)) << why;
    EXPECT_EQ(dir.readText("out.json"), "{\"a\":1}\n");
    // The second write must leave both lines in the file: what is put in place each time is all
    // the text so far, not the newest line alone.
    ASSERT_TRUE(file->write("{\"a\":2}\n", why)) << why;
    EXPECT_EQ(dir.readText("out.json"), "{\"a\":1}\n{\"a\":2}\n");
  }
  // No temporary is left beside it.
  EXPECT_EQ(names(dir), std::vector<std::string>{"out.json"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask can be read only by setting another, so it is set to 0 and put back at once. With a
  // mask of 022 the file must have mode 0644, as a plainly created file would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ResultFile, AFileNeverWrittenLeavesNothing) {
  ScratchDir dir;
  std::string why;
  { ASSERT_TRUE(open((dir.path() / "new.json").string(), why)) << why; }
  // The pointer was a temporary, so the ResultFile is already destroyed here, without one write.
  EXPECT_TRUE(names(dir).empty());
}

TEST(ResultFile, AFifoIsStreamed) {
  ScratchDir dir;
  const std::string path = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO to read blocks until something opens it to write, so the reading end needs its
  // own thread.
  std::thread reader([&path, &received] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    received = testing::slurp(fd);
    ::close(fd);
  });
  std::string why;
  {
    // The inner scope closes the writing end. The reader meets its end of file only then, so this
    // must come before join().
    auto file = open(path, why);
    ASSERT_TRUE(file) << why;
    EXPECT_TRUE(file->write("{\"a\":1}\n", why)) << why;
    EXPECT_TRUE(file->write("{\"a\":2}\n", why)) << why;
  }
  reader.join();
  EXPECT_EQ(received, "{\"a\":1}\n{\"a\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A replacement by name would have left a plain file here.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ResultFile, WhatCannotBeWrittenIsRefusedAtOnce) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {(dir.path() / "sub").string(), "is a directory"},
      {(dir.path() / "no-such-dir" / "out.json").string(), "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(open(c.path, why)) << c.path;
    // The reason names the option, then the path as given, then the system's words, as in "--json
    // <dir>/sub: is a directory".
    EXPECT_EQ(why, "--json " + c.path + ": " + c.says);
  }
}

TEST(ResultFile, TheTargetIsKnownByAnyName) {
  ScratchDir dir;
  dir.write("out.json", {'x'});
  dir.write("other.bin", {'y'});
  // A hard link is the same file under a second name that shares no text with the first, so
  // comparing paths would miss it.
  std::filesystem::create_hard_link(dir.path() / "out.json", dir.path() / "link.bin");
  std::string why;
  auto file = open((dir.path() / "out.json").string(), why);
  ASSERT_TRUE(file) << why;
  EXPECT_TRUE(file->isTarget((dir.path() / "out.json").string()));
  EXPECT_TRUE(file->isTarget((dir.path() / "link.bin").string()));
  EXPECT_FALSE(file->isTarget((dir.path() / "other.bin").string()));
  EXPECT_FALSE(file->isTarget((dir.path() / "missing.bin").string()));
}

TEST(ResultFile, DashIsStandardOutput) {
  std::string why;
  auto file = open("-", why);
  ASSERT_TRUE(file) << why;
  EXPECT_TRUE(file->toStandardOutput());
}

}  // namespace
}  // namespace tavo
