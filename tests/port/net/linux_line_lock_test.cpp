// The network line's lock on Linux, on the machine's own abstract namespace:
// a second holder of a name is refused with the first's pid, in this process
// or another, whoever runs it; the name is free again once the holder lets go
// or ends, and nothing of it is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "port/net/line_lock.h"
#include "support/another_user.h"

namespace tavo {
namespace {

// A name of this test's own, so that tests running at once do not meet.
std::string testName(const char* what) {
  return "test-" + std::to_string(::getpid()) + "-" + what + ":1";
}

// Whether the kernel lists a Unix socket bound to the lock `name`.
bool bound(const std::string& name) {
  std::ifstream table("/proc/net/unix");
  const std::string path = "@tavo-line/" + name;
  for (std::string line; std::getline(table, line);) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

LineLock::Take take(LineLock& lock, const std::string& name, int64_t& pid) {
  std::string why;
  pid = -1;
  const LineLock::Take result = lock.take(name, pid, why);
  EXPECT_EQ(why, "");
  return result;
}

TEST(LinuxLineLock, ASecondHolderInThisProcessIsRefusedWithItsPidUntilTheFirstLetsGo) {
  const std::string name = testName("one");
  auto first = systemLineLock();
  auto second = systemLineLock();
  int64_t pid = 0;
  ASSERT_EQ(take(*first, name, pid), LineLock::Take::Held);
  EXPECT_TRUE(bound(name));
  EXPECT_EQ(take(*second, name, pid), LineLock::Take::InUse);
  EXPECT_EQ(pid, ::getpid());
  // Asked again and again, as many runs may ask while one holds the line:
  // each learns the pid.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(take(*second, name, pid), LineLock::Take::InUse) << i;
    ASSERT_EQ(pid, ::getpid()) << i;
  }
  // Another name is another line.
  EXPECT_EQ(take(*second, testName("other"), pid), LineLock::Take::Held);
  second->release();
  first->release();
  EXPECT_FALSE(bound(name));
  EXPECT_EQ(take(*second, name, pid), LineLock::Take::Held);
  second.reset();  // the end of the run lets go too
  EXPECT_FALSE(bound(name));
  EXPECT_EQ(take(*first, name, pid), LineLock::Take::Held);
}

// The holder is another process, which ends without letting go: the system
// frees the line, and nothing is left behind.
TEST(LinuxLineLock, AnotherProcessHoldsTheLineUntilItEnds) {
  const std::string name = testName("two");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = systemLineLock();
    int64_t pid = 0;
    std::string why;
    const char held = lock->take(name, pid, why) == LineLock::Take::Held ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(2);
    for (;;) ::pause();  // until killed, holding the line
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  auto lock = systemLineLock();
  int64_t pid = 0;
  EXPECT_EQ(held, 'y');
  EXPECT_EQ(take(*lock, name, pid), LineLock::Take::InUse);
  EXPECT_EQ(pid, child);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(bound(name));
  EXPECT_EQ(take(*lock, name, pid), LineLock::Take::Held);
}

// Another user's run meets the lock of this one: the name is the machine's,
// not a user's, and tells that user the holder's pid.
TEST(LinuxLineLock, AnotherUserFindsTheLineHeld) {
  if (const std::string why = testing::anotherUserMissing(); !why.empty()) GTEST_SKIP() << why;
  const std::string name = testName("user");
  auto lock = systemLineLock();
  int64_t pid = 0;
  ASSERT_EQ(take(*lock, name, pid), LineLock::Take::Held);
  // Ends 0 when the name is bound and its holder is the pid given.
  const std::string check =
      "import errno, socket, struct, sys\n"
      "name = b'\\0tavo-line/' + sys.argv[1].encode()\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "    s.bind(name)\n"
      "    sys.exit(3)\n"
      "except OSError as e:\n"
      "    if e.errno != errno.EADDRINUSE: sys.exit(4)\n"
      "c = socket.socket(socket.AF_UNIX)\n"
      "c.connect(name)\n"
      "pid = struct.unpack('3i', c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]\n"
      "sys.exit(0 if pid == int(sys.argv[2]) else 5)\n";
  EXPECT_EQ(testing::runAsAnotherUser({"python3", "-c", check, name, std::to_string(::getpid())}),
            "");
}

}  // namespace
}  // namespace tavo
