// The real binary at the edges of its host: standard output or error closed
// under it, notes that carry outside text, the settings file rewritten where
// the disk or the size limit says no, and paths in any case. Standard output
// and error are pipes here, so a file size limit on the run never touches
// what the test reads.
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

enum class Stream : uint8_t {
  Captured,  // a pipe the test reads to its end
  Closed,    // a pipe whose reader is gone before the run starts
  HungUp,    // a terminal whose other side has gone: every write fails
};

// The far side of a pseudo-terminal closed at once: what is left is a
// terminal that takes nothing.
int hungUpTerminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ::close(master);
  return slave;
}

struct Piped {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary in `dir` as runTavo does, with standard output and error
// on pipes; `inChild` runs in the child just before the exec (a file size
// limit, another user).
Piped runPiped(const fs::path& dir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, Stream out = Stream::Captured,
               Stream err = Stream::Captured, const std::function<void()>& inChild = {},
               const std::string& binary = TAVO_BINARY) {
  ExecLine line(binary, args, env);

  int outPipe[2];
  int errPipe[2];
  Piped result;
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return result;
  // A closed reader: no process holds the read end once the run starts.
  if (out != Stream::Captured) ::close(outPipe[0]);
  if (err != Stream::Captured) ::close(errPipe[0]);
  for (auto [stream, fds] : {std::pair{out, outPipe}, std::pair{err, errPipe}}) {
    if (stream != Stream::HungUp) continue;
    const int terminal = hungUpTerminal();
    EXPECT_GE(terminal, 0) << "no pseudo-terminal";
    if (terminal < 0) return result;
    ::close(fds[1]);
    fds[1] = terminal;
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (out == Stream::Captured) ::close(outPipe[0]);
    if (err == Stream::Captured) ::close(errPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The run starts with the default disposition of SIGPIPE, as from a shell.
    ::signal(SIGPIPE, SIG_DFL);
    if (inChild) inChild();
    line.exec();
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::vector<pollfd> open;
  if (out == Stream::Captured) open.push_back({outPipe[0], POLLIN, 0});
  if (err == Stream::Captured) open.push_back({errPipe[0], POLLIN, 0});
  while (!open.empty()) {
    if (::poll(open.data(), open.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < open.size();) {
      if (open[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (open[i].fd == outPipe[0] ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        ++i;
      } else {
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = exitStatusOf(wstatus);
  return result;
}

// Every byte below 0x20 but the line feed, DEL, and the C1 controls in UTF-8.
bool holdsControlBytes(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- closed pipes

TEST(HostEdgesEndToEnd, AClosedPipeOnStandardOutputOrErrorLeavesTheStatusAsItWas) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    bool download;
  };
  const Case cases[] = {
      {"download", {"ROM27", "/27256", "/2"}, 0, true},
      {"help on request", {"/?"}, 0, false},
      {"error run", {"/x"}, 1, false},
      // COM1 leads nowhere: a note goes to standard error.
      {"error with a note", {"/R", "/1"}, 1, false},
  };
  const std::pair<Stream, Stream> closings[] = {
      {Stream::Closed, Stream::Captured},
      {Stream::Captured, Stream::Closed},
      {Stream::Closed, Stream::Closed},
      // A live screen on a terminal that has gone, and notes behind it.
      {Stream::HungUp, Stream::HungUp},
  };
  const auto named = [](Stream s, const char* which) {
    return s == Stream::Closed   ? std::string(", ") + which + " closed"
           : s == Stream::HungUp ? std::string(", ") + which + " a hung-up terminal"
                                 : std::string();
  };
  for (const Case& c : cases) {
    for (const auto& [out, err] : closings) {
      SCOPED_TRACE(c.what + named(out, "stdout") + named(err, "stderr"));
      SimRun sim(2);
      sim.dir.write("ROM27.bin", patternedImage(20000));
      if (!c.download) sim.dir.write("tavo.set", rom27Settings());
      const Piped r = runPiped(sim.dir.path(), c.args, sim.env, out, err);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings());
      if (c.download) {
        const auto memory = fromHex(sim.report()["memory"].string);
        const auto image = patternedImage(20000);
        ASSERT_EQ(memory.size(), 131072u);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
      }
      if (err == Stream::Captured && std::string(c.what) == "error with a note") {
        EXPECT_NE(r.err.find("tavo: "), std::string::npos) << "the note is missing";
      }
    }
  }
}

// ------------------------------------------------------------ notes in plain text

TEST(HostEdgesEndToEnd, ControlBytesInANoteAreShownEscaped) {
  struct Case {
    const char* what;
    std::string wiring;  // TAVO_COM2, below the scratch directory
    std::string shown;   // the wiring's name as the note must show it
    int status;
  };
  const Case cases[] = {
      // Sets the window title, rings the bell and clears the screen, raw.
      {"device path", "/\x1b]0;x\x07\x1b[2J", "/\\e]0;x\\a\\e[2J", 1},
      {"device path with a backslash and DEL", "/a\\b\x7f\x01", "/a\\\\b\\x7f\\x01", 1},
      {"report path that cannot be written", "/no-dir/\x1b[2J\x07.json", "/no-dir/\\e[2J\\a.json",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimRun sim(2);
    sim.dir.write("ROM27.bin", patternedImage(2048));
    const bool report = c.status == 0;
    sim.env["TAVO_COM2"] = (report ? "sim:" : "") + sim.dir.path().string() + c.wiring;
    const Piped r = runPiped(sim.dir.path(), {"ROM27", "/2716", "/2"}, sim.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(sim.dir.path().string() + c.shown), std::string::npos)
        << "the note does not show the path escaped: " << r.err;
    EXPECT_FALSE(holdsControlBytes(r.err)) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// ----------------------------------------------------- settings under a refusal

// The settings before the run (ROM27.bin, a 27256 on COM2) and after a
// download of SMALL.bin as a 2716 on COM2.
std::vector<uint8_t> smallSettings() {
  std::vector<uint8_t> bytes = {0xF0, 0x02};
  for (char c : std::string("SMALL.bin")) bytes.push_back(static_cast<uint8_t>(c));
  bytes.resize(82, 0x00);
  bytes.insert(bytes.end(), {0x09, 0x00, 0x00, 0x01});
  return bytes;
}

// After the box, whose bottom row ends in column 79: the first letter ends
// that row, and the rest wraps to the next one.
constexpr const char* kWriteError = "rror writing settings file TAVO.SET";

// A child without root's rights before the exec. Root may write where a user
// may not, so the in-place rewrite is only reached as somebody else.
void withoutRoot() {
  if (!runningAsRoot()) return;
  if (const int failed = becomeUserBeforeExec(kUnprivileged)) _exit(failed);
}

void noFileSize() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(124);
}

// A directory as the runs below need it: the old settings, the image, and a
// port to the simulator without a report (no file is written but tavo.set).
struct SettingsDir : Folder {
  std::map<std::string, std::string> env;
  std::string binary;  // one the unprivileged user can run

  SettingsDir(const ScratchDir& scratch, const fs::path& where) : Folder(where) {
    binary = runnableByUnprivileged(TAVO_BINARY, scratch.path());
    env = quietPorts(scratch);
    env["TAVO_COM2"] = "sim:";
    fs::create_directories(path());
    write("tavo.set", rom27Settings());
    write("SMALL.bin", patternedImage(2048));
  }
  // Open to the unprivileged user: the files writable, the directory only
  // readable when `readOnly`.
  void openTo(bool readOnly) const {
    for (const char* name : {"tavo.set", "SMALL.bin"}) ::chmod((path() / name).c_str(), 0666);
    ::chmod(path().c_str(), readOnly ? 0555 : 0777);
    for (fs::path up = path().parent_path(); up != "/" && up != up.parent_path();
         up = up.parent_path()) {
      struct stat st {};
      if (::stat(up.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
        ::chmod(up.c_str(), st.st_mode | 0005);
      }
      if (up == fs::temp_directory_path()) break;
    }
  }
  Piped download(const std::function<void()>& inChild) const {
    return runPiped(path(), {"SMALL", "/2716", "/2"}, env, Stream::Captured, Stream::Captured,
                    inChild, binary);
  }
};

TEST(HostEdgesEndToEnd, OverTheFileSizeLimitTheOldSettingsStayWholeAndNoTemporaryIsLeft) {
  struct Case {
    const char* what;
    bool asNobody;  // in a read-only directory: the settings are rewritten in place
  };
  for (const Case c : {Case{"temporary beside it", false}, Case{"rewritten in place", true}}) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const SettingsDir dir(scratch, scratch.path() / "work");
    ASSERT_FALSE(dir.binary.empty()) << "no copy of the binary for uid " << kUnprivileged;
    dir.openTo(c.asNobody);
    const Piped r = dir.download([&] {
      if (c.asNobody) withoutRoot();
      noFileSize();
    });
    ASSERT_NE(r.status, 125) << r.err;
    ASSERT_NE(r.status, 124) << "cannot set a file size limit";
    EXPECT_EQ(r.status, 0) << "the download was done:\n" << r.out << r.err;
    EXPECT_NE(r.out.find(kWriteError), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("File: SMALL.bin"), std::string::npos) << "no transfer box";
    EXPECT_EQ(dir.read("tavo.set"), rom27Settings());
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"SMALL.bin", "tavo.set"}));
  }
}

// A small file system of its own, taken down again however the test ends.
// Root mounts it where it is asked for. A normal user may not, so a child
// mounts it there in a user and mount namespace of its own, mapped to the
// same user, and holds it while the test lasts; the test and the binary reach
// it through that child's root (`path()`), and the binary runs with no more
// rights than the user has.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& where) : path_(where) {
    fs::create_directories(where);
    if (runningAsRoot()) {
      if (::mount("tavo-test", where.c_str(), "tmpfs", 0, kOptions) == 0) {
        mounted_ = true;
      } else {
        why_ = std::string("as root: ") + std::strerror(errno);
      }
      return;
    }
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(hold_) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    holder_ = ::fork();
    if (holder_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      std::string failed = mountInNamespaces(where, uid, gid);
      if (::write(ready[1], failed.data(), failed.size()) < 0) _exit(1);
      ::close(ready[1]);
      char ignored;
      while (::read(hold_[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    why_ = slurp(ready[0]);
    ::close(ready[0]);
    if (holder_ > 0 && why_.empty()) {
      mounted_ = true;
      path_ = "/proc/" + std::to_string(holder_) + "/root" + where.string();
    } else {
      why_ = "as a normal user, in a user namespace of its own: " + why_;
    }
  }
  ~SmallFileSystem() {
    if (runningAsRoot()) {
      if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
      return;
    }
    ::close(hold_[1]);
    if (holder_ > 0) {
      int ignored = 0;
      ::waitpid(holder_, &ignored, 0);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return path_; }

  // Writes a filler until the file system has no room left.
  bool fill() const {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::string block(512, 'f');
    int error = 0;
    for (int i = 0; i < 1000 && error == 0; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) error = errno;
    }
    ::close(fd);
    return error == ENOSPC;
  }

 private:
  static constexpr const char* kOptions = "size=16k,mode=0755";

  // In the holding child: "" once mounted, else what failed and why.
  static std::string mountInNamespaces(const fs::path& where, uid_t uid, gid_t gid) {
    const auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    const auto failed = [](const std::string& step) { return step + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare");
    if (!put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) {
      return failed("uid_map");
    }
    if (!put("/proc/self/setgroups", "deny")) return failed("setgroups");
    if (!put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return failed("gid_map");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return failed("private mounts");
    }
    if (::mount("tavo-test", where.c_str(), "tmpfs", 0, kOptions) != 0) return failed("mount");
    return "";
  }

  fs::path path_;
  bool mounted_ = false;
  std::string why_;
  pid_t holder_ = -1;
  int hold_[2] = {-1, -1};
};

TEST(HostEdgesEndToEnd, OnAFullFileSystemTheSettingsAreNeverLostAndNoTemporaryIsLeft) {
  struct Case {
    const char* what;
    bool asNobody;
    std::vector<uint8_t> (*after)();  // tavo.set once the run is over
    bool writeError;
  };
  const Case cases[] = {
      // The temporary has no room: the old settings stay.
      {"temporary beside it", false, rom27Settings, true},
      // Written over the old record, the new one needs no room of its own.
      {"rewritten in place", true, smallSettings, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    SmallFileSystem small(scratch.path() / "small");
    ASSERT_TRUE(small.mounted()) << "this test mounts a 16 KB tmpfs, and that failed "
                                 << small.why();
    const SettingsDir dir(scratch, small.path());
    ASSERT_FALSE(dir.binary.empty()) << "no copy of the binary for uid " << kUnprivileged;
    ASSERT_TRUE(small.fill()) << "the file system did not fill up";
    dir.openTo(c.asNobody);
    const Piped r = dir.download([&] {
      if (c.asNobody) withoutRoot();
    });
    ASSERT_NE(r.status, 125) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(kWriteError) != std::string::npos, c.writeError) << r.out;
    EXPECT_EQ(dir.read("tavo.set"), c.after());
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"SMALL.bin", "filler", "tavo.set"}));
  }
}

// ------------------------------------------------------------ paths in any case

TEST(HostEdgesEndToEnd, AnImageIsFoundWhateverTheCaseOfItsDirectories) {
  struct Case {
    std::string typed;
    std::string saved;  // the name as tavo.set keeps it: as typed, with .bin where it had none
  };
  const Case cases[] = {
      {"ROMS\\monitor", "ROMS\\monitor.bin"},
      {"roms\\MONITOR", "roms\\MONITOR.bin"},
      {"Roms\\Board\\Monitor.BIN", "Roms\\Board\\Monitor.BIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SimRun sim(2);
    fs::create_directories(sim.dir.path() / "roms" / "BOARD");
    const auto image = patternedImage(8192);
    sim.dir.write("roms/monitor.bin", image);
    sim.dir.write("roms/BOARD/monitor.bin", image);
    const RunResult r = sim.run({c.typed, "/2764", "/2"});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto settings = sim.dir.read("tavo.set");
    ASSERT_EQ(settings.size(), 86u);
    EXPECT_EQ(std::string(settings.begin() + 2, settings.begin() + 2 + settings[82]), c.saved);
    const auto memory = fromHex(sim.report()["memory"].string);
    ASSERT_EQ(memory.size(), 131072u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
  }
}

}  // namespace
}  // namespace tavo::testing
