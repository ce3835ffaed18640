#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string_view>
#include <system_error>

#include "host/interrupt.h"
#include "host/posix_host.h"
#include "support/another_user.h"
#include "support/child_process.h"
#include "support/unprivileged.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing::becomeUser;
using testing::exitStatusOf;
using testing::giveUpRoot;
using testing::kAnotherUser;
using testing::kThirdUser;
using testing::kUnprivileged;
using testing::plantLink;
using testing::runAsAnotherUser;
using testing::runInChild;
using testing::runningAsRoot;

// The mode of a file that the user without root's rights may not write,
// though it is not read-only as DOS sees it (a write bit is set): as root,
// root's file, seen by nobody; as a normal user, its own file without the
// owner's write bit.
mode_t notWritableByTheUser() {
  return runningAsRoot() ? 0644 : 0466;
}

// `body` in a child without root's rights, which it returns as its exit
// status (100: the child could not give them up). In `result` that status.
void withoutRoot(const std::function<int()>& body, int& result) {
  const int status = runInChild([&] { return giveUpRoot() != 0 ? 100 : body(); });
  ASSERT_NE(status, -1) << "no child";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), 100) << "cannot drop privileges to uid " << kUnprivileged;
  result = WEXITSTATUS(status);
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A fresh directory per test, and a host whose screen goes nowhere.
class PosixHostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavo-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void put(const std::string& name, std::string_view contents, mode_t mode = 0644) const {
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream(path(name), std::ios::binary) << contents;
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }

  std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Every entry of a directory, hidden ones included, sorted.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sub.empty() ? dir_ : path(sub))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  struct stat statOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0) << name;
    return st;
  }

  // openFile, read everything, close.
  FileResult readWhole(PosixHost& host, std::string_view name, std::string& data) {
    FileHandle handle = -1;
    const FileResult r = host.openFile(name, handle);
    if (r != FileResult::Ok) return r;
    uint8_t buffer[512];
    size_t count = 0;
    data.clear();
    do {
      EXPECT_EQ(host.readFile(handle, buffer, count), FileResult::Ok);
      data.append(reinterpret_cast<const char*>(buffer), count);
    } while (count > 0);
    host.closeFile(handle);
    return r;
  }

  // A lookup: the files made (each holds its own name), the name asked for,
  // and what opening it gives.
  struct Lookup {
    std::vector<std::string> files;
    std::string asked;
    FileResult result;
    std::string opened;
  };
  // Each lookup in a directory of its own below `prefix`N.
  void expectLookups(const std::string& prefix, const std::vector<Lookup>& lookups) {
    int n = 0;
    for (const Lookup& c : lookups) {
      SCOPED_TRACE(c.asked);
      const std::string sub = prefix + std::to_string(n++) + "/";
      fs::create_directory(path(sub));
      for (const std::string& f : c.files) put(sub + f, f);
      std::string data;
      const std::string asked = c.asked.empty() ? std::string() : path(sub) + c.asked;
      EXPECT_EQ(readWhole(host_, asked, data), c.result);
      if (c.result == FileResult::Ok) {
        EXPECT_EQ(data, c.opened);
      }
    }
  }

  // The write of a created file as the settings are written: prepareFile,
  // then commitFile; the first failure or Ok.
  static FileResult write(PosixHost& host, FileHandle handle, std::string_view data) {
    const FileResult prepared = host.prepareFile(handle, bytesOf(data));
    return prepared == FileResult::Ok ? host.commitFile(handle) : prepared;
  }

  // createFile, its write, close: the first failure or Ok.
  static FileResult rewrite(PosixHost& host, std::string_view name, std::string_view data) {
    FileHandle handle = -1;
    FileResult r = host.createFile(name, handle);
    if (r != FileResult::Ok) return r;
    r = write(host, handle, data);
    host.closeFile(handle);
    return r;
  }

  std::string dir_;
  PosixHost host_{{}, -1, -1, {PosixHostOptions::Output::Transcript}};
};

TEST_F(PosixHostFiles, OpenMatchesNamesAsDosDoes) {
  const std::vector<Lookup> cases = {
      {{"ROM27.BIN"}, "rom27.bin", FileResult::Ok, "ROM27.BIN"},
      {{"ROM27.BIN"}, "ROM27.BIN", FileResult::Ok, "ROM27.BIN"},
      {{"tavo.set", "TAVO.SET"}, "TAVO.SET", FileResult::Ok, "TAVO.SET"},
      {{"tavo.set", "TAVO.SET"}, "tavo.set", FileResult::Ok, "tavo.set"},
      {{"tavo.set", "TAVO.SET"}, "Tavo.Set", FileResult::Ok, "TAVO.SET"},
      {{"tAVO.sET", "Tavo.Set"}, "tavo.set", FileResult::Ok, "Tavo.Set"},
      {{"sub/ROM.BIN"}, "sub/rom.bin", FileResult::Ok, "sub/ROM.BIN"},
      {{"sub/ROM.BIN"}, "sub\\rom.bin", FileResult::Ok, "sub/ROM.BIN"},            // a DOS path
      {{"ROM.BIN"}, std::string("rom.bin\0.old", 12), FileResult::Ok, "ROM.BIN"},  // ASCIIZ
      {{"ROM27.BIN"}, "rom27.bi", FileResult::NotFound, ""},
      {{"ROM27.BIN"}, "rom27.bin.bin", FileResult::NotFound, ""},
      {{"x.bin"}, "x.bin/y", FileResult::NotFound, ""},
      {{}, "nodir/x.bin", FileResult::NotFound, ""},
      {{}, "", FileResult::NotFound, ""},
  };
  expectLookups("case", cases);
}

// The names DOS and Windows take for their devices name no file here either,
// one being there or not: each open refuses them before anything is opened,
// so that a name means the same on every build. And a name is taken as
// written: "ROM." is not "ROM".
TEST_F(PosixHostFiles, DeviceNamesAreRefusedAndATrailingDotBelongsToTheName) {
  const std::vector<Lookup> cases = {
      {{"COM1.bin"}, "COM1.bin", FileResult::DeviceName, ""},
      {{"com1.txt"}, "COM1.TXT", FileResult::DeviceName, ""},
      {{"aux"}, "aux", FileResult::DeviceName, ""},
      {{"LPT9.BIN"}, "lpt9.bin", FileResult::DeviceName, ""},
      {{"sub/NUL.bin"}, "sub\\nul.bin", FileResult::DeviceName, ""},
      {{}, "con", FileResult::DeviceName, ""},
      {{"COM10.bin"}, "COM10.bin", FileResult::Ok, "COM10.bin"},
      {{"con/rom.bin"}, "con\\rom.bin", FileResult::Ok, "con/rom.bin"},
      {{"ROM"}, "ROM.", FileResult::NotFound, ""},
      {{"ROM"}, "rom.", FileResult::NotFound, ""},
      {{"ROM."}, "rom.", FileResult::Ok, "ROM."},
  };
  expectLookups("device", cases);

  put("COM1.bin", "an image under a device's name");
  FileHandle handle = -1;
  EXPECT_EQ(host_.openFileToRead(path("COM1.bin"), handle), FileResult::DeviceName);
  EXPECT_FALSE(host_.fileExists(path("COM1.bin")));
  EXPECT_EQ(host_.createFile(path("com1.BIN"), handle), FileResult::DeviceName);
  EXPECT_EQ(contents("COM1.bin"), "an image under a device's name");
  EXPECT_EQ(entries(), (std::vector<std::string>{"COM1.bin", "device0", "device1", "device10",
                                                 "device2", "device3", "device4", "device5",
                                                 "device6", "device7", "device8", "device9"}));
}

TEST_F(PosixHostFiles, EveryComponentOfAPathIsMatchedAsDosDoes) {
  const std::vector<Lookup> cases = {
      {{"roms/monitor.bin"}, "ROMS\\monitor.bin", FileResult::Ok, "roms/monitor.bin"},
      {{"roms/monitor.bin"}, "roms\\MONITOR.BIN", FileResult::Ok, "roms/monitor.bin"},
      {{"roms/monitor.bin"}, "Roms/Monitor.Bin", FileResult::Ok, "roms/monitor.bin"},
      {{"ROMS/Board/MON.BIN"}, "roms\\BOARD\\mon.bin", FileResult::Ok, "ROMS/Board/MON.BIN"},
      {{"roms/monitor.bin"}, "ROMS/./../ROMS/monitor.bin", FileResult::Ok, "roms/monitor.bin"},
      // The exact spelling first, in a directory as in a file name; else
      // the first in sorted order.
      {{"roms/a.bin", "ROMS/a.bin"}, "roms/a.bin", FileResult::Ok, "roms/a.bin"},
      {{"roms/a.bin", "ROMS/a.bin"}, "ROMS/a.bin", FileResult::Ok, "ROMS/a.bin"},
      {{"roms/a.bin", "ROMS/a.bin"}, "Roms/a.bin", FileResult::Ok, "ROMS/a.bin"},
      // On the way only a directory will do.
      {{"ROMS", "roms/a.bin"}, "ROMS/a.bin", FileResult::Ok, "roms/a.bin"},
      {{"ROMS", "roms/a.bin"}, "Roms/a.bin", FileResult::Ok, "roms/a.bin"},
      {{"roms.bin"}, "ROMS.BIN/a.bin", FileResult::NotFound, ""},
      {{"roms/monitor.bin"}, "ROMZ/monitor.bin", FileResult::NotFound, ""},
      {{"roms/monitor.bin"}, "ROMS/monitor.bi", FileResult::NotFound, ""},
  };
  expectLookups("path", cases);
}

TEST_F(PosixHostFiles, ALinkToADirectoryIsADirectoryOnTheWay) {
  put("real/ROM.BIN", "rom");
  fs::create_directory_symlink("real", path("Roms"));
  std::string data;
  EXPECT_EQ(readWhole(host_, path("ROMS\\rom.bin"), data), FileResult::Ok);
  EXPECT_EQ(data, "rom");
}

TEST_F(PosixHostFiles, ANewFileGoesIntoTheDirectoryMatchedInAnotherCase) {
  put("roms/old.set", "old");
  EXPECT_EQ(rewrite(host_, path("ROMS\\NEW.SET"), "new"), FileResult::Ok);
  EXPECT_EQ(rewrite(host_, path("Roms\\Old.Set"), "changed"), FileResult::Ok);
  EXPECT_EQ(entries("roms"), (std::vector<std::string>{"NEW.SET", "old.set"}));
  EXPECT_EQ(contents("roms/NEW.SET"), "new");
  EXPECT_EQ(contents("roms/old.set"), "changed");
}

TEST_F(PosixHostFiles, RelativeNamesAreInTheCurrentDirectory) {
  put("ROM27.BIN", "image");
  const fs::path before = fs::current_path();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::string data;
  const FileResult opened = readWhole(host_, "rom27.bin", data);
  const FileResult created = rewrite(host_, "tavo.set", "new");
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(opened, FileResult::Ok);
  EXPECT_EQ(data, "image");
  EXPECT_EQ(created, FileResult::Ok);
  EXPECT_EQ(contents("tavo.set"), "new");
}

TEST_F(PosixHostFiles, OpenRefusesWhatDosWouldRefuse) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string asked;
    FileResult result;
  };
  const std::vector<Case> cases = {
      {"ordinary file", [&] { put("a.bin", "x", 0644); }, "a.bin", FileResult::Ok},
      // Root could open these for writing; DOS would not.
      {"read-only 0444", [&] { put("b.bin", "x", 0444); }, "b.bin", FileResult::ReadOnly},
      {"read-only 0400", [&] { put("c.bin", "x", 0400); }, "c.bin", FileResult::ReadOnly},
      {"read-only 0555", [&] { put("d.bin", "x", 0555); }, "d.bin", FileResult::ReadOnly},
      // Root may write it; its owner may not.
      {"a write bit for others only", [&] { put("e.bin", "x", 0002); }, "e.bin",
       runningAsRoot() ? FileResult::Ok : FileResult::ReadOnly},
      {"read-only, named in another case", [&] { put("RO.BIN", "x", 0444); }, "ro.bin",
       FileResult::ReadOnly},
      {"directory", [&] { fs::create_directory(path("dir.bin")); }, "dir.bin", FileResult::Refused},
      {"directory, named in another case", [&] { fs::create_directory(path("SUB")); }, "sub",
       FileResult::Refused},
      {"named pipe", [&] { mkfifo(path("fifo.bin").c_str(), 0666); }, "fifo.bin",
       FileResult::Refused},
      {"link to a file",
       [&] {
         put("target.bin", "x");
         fs::create_symlink("target.bin", path("link.bin"));
       },
       "link.bin", FileResult::Ok},
      {"link to nothing", [&] { fs::create_symlink("gone.bin", path("dangling.bin")); },
       "dangling.bin", FileResult::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    FileHandle handle = -1;
    EXPECT_EQ(host_.openFile(path(c.asked), handle), c.result);
    if (c.result == FileResult::Ok) host_.closeFile(handle);
  }
}

// The image is only read: whatever its write permission, an ordinary file
// this user may read opens; what is no ordinary file is refused without being
// opened. The look-up for the command line agrees with it.
TEST_F(PosixHostFiles, OpenToReadTakesEveryReadableOrdinaryFile) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::string asked;
    FileResult result;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"ordinary file", [&] { put("a.bin", "a", 0644); }, "a.bin", FileResult::Ok, true},
      {"read-only 0444", [&] { put("b.bin", "b", 0444); }, "b.bin", FileResult::Ok, true},
      {"read-only 0400", [&] { put("c.bin", "c", 0400); }, "c.bin", FileResult::Ok, true},
      {"read-only, named in another case", [&] { put("RO.BIN", "r", 0444); }, "ro.bin",
       FileResult::Ok, true},
      {"in a directory named in another case", [&] { put("Roms/M.bin", "m", 0444); }, "roms\\m.bin",
       FileResult::Ok, true},
      {"link to a file",
       [&] {
         put("target.bin", "t", 0444);
         fs::create_symlink("target.bin", path("link.bin"));
       },
       "link.bin", FileResult::Ok, true},
      {"missing", [] {}, "gone.bin", FileResult::NotFound, false},
      {"missing directory", [] {}, "no\\such.bin", FileResult::NotFound, false},
      {"link to nothing", [&] { fs::create_symlink("gone.bin", path("dangling.bin")); },
       "dangling.bin", FileResult::NotFound, false},
      {"directory", [&] { fs::create_directory(path("dir.bin")); }, "dir.bin",
       FileResult::Directory, false},
      // There, so the command line takes the name; the open then says why not.
      {"named pipe", [&] { mkfifo(path("fifo.bin").c_str(), 0666); }, "fifo.bin",
       FileResult::NotOrdinary, true},
      {"a device", [] {}, "..\\..\\dev\\null", FileResult::NotOrdinary, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    const std::string asked = dir_ + "\\" + c.asked;
    EXPECT_EQ(host_.fileExists(asked), c.exists);
    FileHandle handle = -1;
    ASSERT_EQ(host_.openFileToRead(asked, handle), c.result);
    if (c.result != FileResult::Ok) continue;
    std::vector<uint8_t> byte(4);
    size_t count = 0;
    EXPECT_EQ(host_.readFile(handle, byte, count), FileResult::Ok);
    EXPECT_EQ(count, 1u);
    // Opened for reading only: nothing writes it.
    EXPECT_EQ(write(host_, handle, "w"), FileResult::Failed);
    host_.closeFile(handle);
  }
  EXPECT_EQ(contents("a.bin"), "a");
}

TEST_F(PosixHostFiles, ReadsShortAtTheEndAndSizes) {
  std::string image(1000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  put("rom.bin", image);
  FileHandle handle = -1;
  ASSERT_EQ(host_.openFile(path("rom.bin"), handle), FileResult::Ok);
  uint32_t size = 0;
  ASSERT_EQ(host_.seekEnd(handle, size), FileResult::Ok);
  EXPECT_EQ(size, 1000u);
  host_.closeFile(handle);

  ASSERT_EQ(host_.openFile(path("rom.bin"), handle), FileResult::Ok);
  std::vector<uint8_t> buffer(300);
  std::string read;
  std::vector<size_t> counts;
  size_t count = 0;
  do {
    ASSERT_EQ(host_.readFile(handle, buffer, count), FileResult::Ok);
    counts.push_back(count);
    read.append(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count));
  } while (count > 0);
  EXPECT_EQ(counts, (std::vector<size_t>{300, 300, 300, 100, 0}));
  EXPECT_EQ(read, image);
  host_.closeFile(handle);

  // A handle that is not open, or no longer.
  EXPECT_EQ(host_.readFile(handle, buffer, count), FileResult::Failed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(host_.seekEnd(handle, size), FileResult::Failed);
  EXPECT_EQ(write(host_, handle, "x"), FileResult::Failed);
  host_.closeFile(handle);  // harmless
}

TEST_F(PosixHostFiles, SizeIsThirtyTwoBits) {
  struct Case {
    off_t length;
    FileResult result;
  };
  const Case cases[] = {{0, FileResult::Ok},
                        {0xFFFFFFFF, FileResult::Ok},
                        {0x100000000, FileResult::Failed},
                        {0x100000001, FileResult::Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    put("big.bin", "");
    ASSERT_EQ(truncate(path("big.bin").c_str(), c.length), 0);  // sparse
    FileHandle handle = -1;
    ASSERT_EQ(host_.openFile(path("big.bin"), handle), FileResult::Ok);
    uint32_t size = 12345;
    EXPECT_EQ(host_.seekEnd(handle, size), c.result);
    if (c.result == FileResult::Ok) {
      EXPECT_EQ(size, static_cast<uint32_t>(c.length));
    }
    host_.closeFile(handle);
  }
}

TEST_F(PosixHostFiles, RewriteReplacesTheFileWholeAndKeepsItsMode) {
  put("tavo.set", "old settings", 0640);
  // Root rewrites another's file; a user rewrites its own.
  const uid_t owner = runningAsRoot() ? 1234 : getuid();
  const gid_t group = runningAsRoot() ? 5678 : getgid();
  ASSERT_EQ(chown(path("tavo.set").c_str(), owner, group), 0);
  const ino_t oldInode = statOf("tavo.set").st_ino;

  FileHandle handle = -1;
  ASSERT_EQ(host_.createFile(path("tavo.set"), handle), FileResult::Ok);
  ASSERT_EQ(host_.prepareFile(handle, bytesOf("new settings")), FileResult::Ok);
  EXPECT_EQ(contents("tavo.set"), "old settings");  // untouched until the commit
  ASSERT_EQ(host_.commitFile(handle), FileResult::Ok);
  EXPECT_EQ(contents("tavo.set"), "new settings");
  host_.closeFile(handle);

  EXPECT_EQ(contents("tavo.set"), "new settings");
  const struct stat st = statOf("tavo.set");
  EXPECT_NE(st.st_ino, oldInode);  // a new file renamed over the old one
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(entries(), (std::vector<std::string>{"tavo.set"}));
}

TEST_F(PosixHostFiles, RewriteFindsTheNameInAnotherCase) {
  put("TAVO.SET", "old");
  EXPECT_EQ(rewrite(host_, path("tavo.set"), "new"), FileResult::Ok);
  EXPECT_EQ(contents("TAVO.SET"), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"TAVO.SET"}));
}

TEST_F(PosixHostFiles, NewFileGetsTheUsualMode) {
  const mode_t old = umask(027);
  PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
  umask(old);
  EXPECT_EQ(rewrite(host, path("tavo.set"), "new"), FileResult::Ok);
  EXPECT_EQ(statOf("tavo.set").st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"tavo.set"}));
}

TEST_F(PosixHostFiles, RewriteThroughLinksReplacesTheFileTheyName) {
  put("real/target.set", "old", 0600);
  fs::create_symlink("real/target.set", path("tavo.set"));
  fs::create_symlink(path("tavo.set"), path("chain.set"));  // absolute, to the first link
  fs::create_symlink("fresh.set", path("dangling.set"));

  EXPECT_EQ(rewrite(host_, path("tavo.set"), "one"), FileResult::Ok);
  EXPECT_EQ(contents("real/target.set"), "one");
  EXPECT_EQ(statOf("real/target.set").st_mode & 07777, 0600u);
  EXPECT_EQ(rewrite(host_, path("CHAIN.SET"), "two"), FileResult::Ok);
  EXPECT_EQ(contents("real/target.set"), "two");
  EXPECT_EQ(rewrite(host_, path("dangling.set"), "three"), FileResult::Ok);
  EXPECT_EQ(contents("fresh.set"), "three");

  EXPECT_TRUE(fs::is_symlink(path("tavo.set")));
  EXPECT_EQ(fs::read_symlink(path("tavo.set")), "real/target.set");
  EXPECT_TRUE(fs::is_symlink(path("chain.set")));
  EXPECT_TRUE(fs::is_symlink(path("dangling.set")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"chain.set", "dangling.set", "fresh.set", "real",
                                                 "tavo.set"}));
  EXPECT_EQ(entries("real"), (std::vector<std::string>{"target.set"}));
}

TEST_F(PosixHostFiles, CreatedButNeverWrittenLeavesTheOldFile) {
  put("tavo.set", "old");
  FileHandle handle = -1;
  ASSERT_EQ(host_.createFile(path("tavo.set"), handle), FileResult::Ok);
  host_.closeFile(handle);
  EXPECT_EQ(contents("tavo.set"), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"tavo.set"}));

  {
    PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
    ASSERT_EQ(host.createFile(path("tavo.set"), handle), FileResult::Ok);
    EXPECT_EQ(entries().size(), 2u);  // the temporary
  }                                   // a run that ends without closing
  EXPECT_EQ(contents("tavo.set"), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"tavo.set"}));
}

TEST_F(PosixHostFiles, FailedWriteLeavesTheOldFileWhole) {
  const std::string old(86, 'o');
  put("tavo.set", old);
  // A file size limit below the record makes the write fail part way.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, savedAction{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &savedAction);
  rlimit small = saved;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  FileHandle handle = -1;
  const FileResult created = host_.createFile(path("tavo.set"), handle);
  const FileResult prepared = host_.prepareFile(handle, bytesOf(std::string(86, 'n')));
  const FileResult committed = host_.commitFile(handle);
  host_.closeFile(handle);

  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &savedAction, nullptr);
  EXPECT_EQ(created, FileResult::Ok);
  EXPECT_EQ(prepared, FileResult::Failed);
  EXPECT_EQ(committed, FileResult::Failed);
  EXPECT_EQ(contents("tavo.set"), old);
  EXPECT_EQ(entries(), (std::vector<std::string>{"tavo.set"}));
}

TEST_F(PosixHostFiles, CreateRefusesWhatCannotBeRewritten) {
  put("ro.set", "old", 0444);
  put("real/ro.set", "old", 0400);
  fs::create_symlink("real/ro.set", path("linked.set"));
  fs::create_directory(path("dir.set"));
  mkfifo(path("fifo.set").c_str(), 0666);
  const char* names[] = {"ro.set", "RO.SET", "linked.set", "dir.set", "fifo.set", "nodir/tavo.set"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    FileHandle handle = -1;
    EXPECT_EQ(host_.createFile(path(name), handle), FileResult::Refused);
  }
  FileHandle handle = -1;
  EXPECT_EQ(host_.createFile("", handle), FileResult::Refused);
  EXPECT_EQ(contents("ro.set"), "old");
  EXPECT_EQ(contents("real/ro.set"), "old");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"dir.set", "fifo.set", "linked.set", "real", "ro.set"}));
}

// Root can write anywhere; an unprivileged child shows what a user sees.
TEST_F(PosixHostFiles, RewriteInPlaceWhereNoTemporaryCanBeMade) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  put("locked/tavo.set", "old settings", 0666);
  ASSERT_EQ(chmod(path("locked").c_str(), 0555), 0);
  put("open/theirs.set", "theirs", notWritableByTheUser());
  ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
  const ino_t inode = statOf("locked/tavo.set").st_ino;

  int result = -1;
  ASSERT_NO_FATAL_FAILURE(withoutRoot(
      [&] {
        int faults = 0;
        PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
        if (rewrite(host, path("locked/tavo.set"), "new") != FileResult::Ok) faults |= 1;
        FileHandle handle = -1;
        if (host.createFile(path("locked/new.set"), handle) != FileResult::Refused) faults |= 2;
        // The directory would let a rename replace it, but the file is not ours.
        if (host.createFile(path("open/theirs.set"), handle) != FileResult::Refused) faults |= 4;
        return faults;
      },
      result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(contents("locked/tavo.set"), "new");
  EXPECT_EQ(statOf("locked/tavo.set").st_ino, inode);
  EXPECT_EQ(contents("open/theirs.set"), "theirs");
  EXPECT_EQ(entries("locked"), (std::vector<std::string>{"tavo.set"}));
  EXPECT_EQ(entries("open"), (std::vector<std::string>{"theirs.set"}));
  chmod(path("locked").c_str(), 0755);
}

// A file that is there but not this user's to write is told apart from a
// missing one: the note then says "no write permission", not "not found".
TEST_F(PosixHostFiles, AnotherUsersFileOpensAsReadOnlyForThisUser) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  put("theirs.bin", "x", notWritableByTheUser());
  int result = -1;
  ASSERT_NO_FATAL_FAILURE(withoutRoot(
      [&] {
        PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
        FileHandle handle = -1;
        int faults = 0;
        if (host.openFile(path("theirs.bin"), handle) != FileResult::ReadOnly) faults |= 1;
        if (host.openFile(path("THEIRS.BIN"), handle) != FileResult::ReadOnly) faults |= 2;
        if (host.openFile(path("gone.bin"), handle) != FileResult::NotFound) faults |= 4;
        return faults;
      },
      result));
  EXPECT_EQ(result, 0);
}

// In a directory the user cannot write, under a file size limit that lets
// only part of the new contents through: the old bytes come back.
TEST_F(PosixHostFiles, AnInPlaceRewriteThatFailsPartWayPutsTheOldBytesBack) {
  struct Case {
    const char* what;
    std::string old;
    rlim_t limit;  // bytes
  };
  const Case cases[] = {
      {"a record over a record", std::string(86, 'o'), 10},
      {"a record over a shorter file", "old", 10},
      {"no byte at all", std::string(86, 'o'), 0},
  };
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "locked" + std::to_string(n++);
    put(sub + "/tavo.set", c.old, 0666);
    ASSERT_EQ(chmod(path(sub).c_str(), 0555), 0);

    int result = -1;
    ASSERT_NO_FATAL_FAILURE(withoutRoot(
        [&] {
          PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
          const rlimit limit{c.limit, c.limit};
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
          return rewrite(host, path(sub + "/tavo.set"), std::string(86, 'n')) == FileResult::Failed
                     ? 0
                     : 1;
        },
        result));
    ASSERT_NE(result, 101) << "cannot set a file size limit";
    EXPECT_EQ(result, 0) << "the write did not fail";
    EXPECT_EQ(contents(sub + "/tavo.set"), c.old);
    EXPECT_EQ(entries(sub), (std::vector<std::string>{"tavo.set"}));
    chmod(path(sub).c_str(), 0755);
  }
}

// A signal that ends the process (here Ctrl-\) while the temporary exists
// waits until the temporary is renamed or removed.
TEST_F(PosixHostFiles, ASignalThatEndsTheProcessNeverLeavesATemporary) {
  struct Case {
    const char* what;
    bool write;
    std::string after;
  };
  const Case cases[] = {{"written", true, std::string(86, 'n')}, {"never written", false, "old"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "quit" + std::to_string(n++);
    put(sub + "/tavo.set", "old");
    const int status = runInChild([&] {
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      signal(SIGQUIT, SIG_DFL);
      PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
      FileHandle handle = -1;
      if (host.createFile(path(sub + "/tavo.set"), handle) != FileResult::Ok) return 1;
      kill(getpid(), SIGQUIT);
      if (c.write) write(host, handle, std::string(86, 'n'));
      host.closeFile(handle);
      return 2;  // not reached: the signal comes with the temporary gone
    });
    ASSERT_NE(status, -1) << "no child";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
    EXPECT_EQ(contents(sub + "/tavo.set"), c.after);
    EXPECT_EQ(entries(sub), (std::vector<std::string>{"tavo.set"}));
  }
}

// A stop signal does not cut a write short. While prepared contents wait
// for their commit (the last bytes still on the line) it comes through at
// once, so that the wait for the line ends at it; closed uncommitted, the old
// file stays and the temporary goes.
TEST_F(PosixHostFiles, AStopSignalDoesNotCutTheWriteShort) {
  struct sigaction saved {};
  sigaction(SIGINT, nullptr, &saved);
  ASSERT_TRUE(installInterruptHandlers());
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "written" : "prepared, closed before its commit");
    clearPendingSignal();
    put("tavo.set", "old");
    FileHandle handle = -1;
    ASSERT_EQ(host_.createFile(path("tavo.set"), handle), FileResult::Ok);
    if (commit) {
      raise(SIGINT);
      EXPECT_EQ(write(host_, handle, std::string(86, 'n')), FileResult::Ok);
    } else {
      ASSERT_EQ(host_.prepareFile(handle, bytesOf(std::string(86, 'n'))), FileResult::Ok);
      raise(SIGINT);
      EXPECT_EQ(pendingSignal(), SIGINT);
    }
    host_.closeFile(handle);
    EXPECT_EQ(contents("tavo.set"), commit ? std::string(86, 'n') : "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"tavo.set"}));
  }
  clearPendingSignal();
  sigaction(SIGINT, &saved, nullptr);
}

// What a run sees without root's rights: `body` in a child, as `uid` where
// the test runs as root, else as the test's own user. The child's result.
int unprivileged(uid_t uid, const std::function<int()>& body) {
  return exitStatusOf(
      runInChild([&] { return runningAsRoot() && becomeUser(uid) != 0 ? 100 : body(); }));
}

// A link that another user made in a directory where anyone may create
// files (/tmp) is never followed, to a file or to nothing, whoever runs;
// where the kernel would follow it, it is followed.
TEST_F(PosixHostFiles, ALinkAnotherUserPlantedWhereAnyoneMayCreateFilesIsNotFollowed) {
  // Without a second user only this user's own link is tried, and the test is skipped.
  const std::string missing = testing::anotherUserMissing();
  struct Case {
    const char* what;
    mode_t directory;
    bool planted;  // by another user, else by this one
    bool targetExists;
    FileResult result;
  };
  const Case cases[] = {
      {"planted in a sticky directory, to a file", 01777, true, true, FileResult::PlantedLink},
      {"planted in a sticky directory, to nothing", 01777, true, false, FileResult::PlantedLink},
      {"planted where anyone may write but not sticky", 0777, true, true, FileResult::Ok},
      {"this user's own, in a sticky directory", 01777, false, true, FileResult::Ok},
  };
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.planted && !missing.empty()) continue;
    const std::string shared = "shared" + std::to_string(n);
    const std::string target = path("private" + std::to_string(n++) + "/victim");
    fs::create_directories(path(shared));
    ASSERT_EQ(chmod(path(shared).c_str(), c.directory), 0);
    if (c.targetExists) {
      put(fs::relative(target, dir_).string(), "victim");
    } else {
      fs::create_directories(fs::path(target).parent_path());
    }
    const std::string link = path(shared + "/tavo.set");
    if (c.planted) {
      const std::string why = plantLink(target, link);
      ASSERT_EQ(why, "");
    } else {
      fs::create_symlink(target, link);
    }
    std::string data;
    EXPECT_EQ(readWhole(host_, link, data), c.targetExists ? c.result : FileResult::PlantedLink);
    EXPECT_EQ(rewrite(host_, link, "new"), c.result);
    const bool followed = c.result == FileResult::Ok;
    EXPECT_EQ(fs::exists(target), followed || c.targetExists);
    if (fs::exists(target)) {
      EXPECT_EQ(contents(fs::relative(target, dir_).string()), followed ? "new" : "victim");
    }
    EXPECT_EQ(entries(shared), (std::vector<std::string>{"tavo.set"}));
    EXPECT_TRUE(fs::is_symlink(link));
  }
  if (!missing.empty()) GTEST_SKIP() << "the links another user plants: " << missing;
  if (geteuid() != 0)
    runAsAnotherUser({"find", dir_, "-user", std::to_string(kAnotherUser), "-delete"});
}

// A sticky directory lets only the owner of a file (or of the directory)
// rename over it: a settings file of another user's that anyone may write
// is then written where it stands, not refused.
TEST_F(PosixHostFiles, WhereAStickyDirectoryRefusesTheRenameTheFileIsRewrittenInPlace) {
  if (const std::string why = testing::anotherUserMissing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const std::string shared = path("shared");
  const std::string why = runAsAnotherUser(
      {"sh", "-c",
       "mkdir -m 1777 \"$0\" && printf old >\"$0/tavo.set\" && chmod 666 \"$0/tavo.set\"", shared});
  ASSERT_EQ(why, "");
  const ino_t inode = statOf("shared/tavo.set").st_ino;
  const int result = unprivileged(kThirdUser, [&] {
    PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
    return rewrite(host, shared + "/tavo.set", "new settings") == FileResult::Ok ? 0 : 1;
  });
  ASSERT_NE(result, 100) << "cannot drop privileges to uid " << kThirdUser;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(contents("shared/tavo.set"), "new settings");
  EXPECT_EQ(statOf("shared/tavo.set").st_ino, inode);
  EXPECT_EQ(statOf("shared/tavo.set").st_uid, kAnotherUser);
  EXPECT_EQ(entries("shared"), (std::vector<std::string>{"tavo.set"}));
  if (geteuid() != 0) runAsAnotherUser({"rm", "-rf", shared});
}

// A rewrite in its two halves: after prepareFile the old file is there as it
// was, wherever the new contents wait (a temporary beside it; memory where
// the file is rewritten in place, in a directory this user cannot write or
// where a sticky directory refuses the rename). A close then keeps it and
// leaves no temporary; commitFile puts the new contents in its place.
TEST_F(PosixHostFiles, APreparedRewriteChangesNothingUntilItsCommit) {
  // Without a second user the sticky directory, whose file is another user's, is left out,
  // and the test is skipped.
  const std::string missing = testing::anotherUserMissing();
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  if (missing.empty()) {
    const std::string why = runAsAnotherUser(
        {"sh", "-c",
         "mkdir -m 1777 \"$0\" && printf old >\"$0/tavo.set\" && chmod 666 \"$0/tavo.set\"",
         path("sticky")});
    ASSERT_EQ(why, "");
  }
  put("beside/tavo.set", "old", 0666);
  ASSERT_EQ(chmod(path("beside").c_str(), 0777), 0);
  put("locked/tavo.set", "old", 0666);
  ASSERT_EQ(chmod(path("locked").c_str(), 0555), 0);
  for (const std::string where : {"beside", "locked", "sticky"}) {
    if (where == "sticky" && !missing.empty()) continue;
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(where + (commit ? ", committed" : ", closed before its commit"));
      const std::string name = where + "/tavo.set";
      const int result = unprivileged(kThirdUser, [&] {
        PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
        FileHandle handle = -1;
        if (host.createFile(path(name), handle) != FileResult::Ok) return 1;
        if (host.prepareFile(handle, bytesOf("new settings")) != FileResult::Ok) return 2;
        if (contents(name) != "old") return 3;
        if (commit && host.commitFile(handle) != FileResult::Ok) return 4;
        host.closeFile(handle);
        return 0;
      });
      ASSERT_NE(result, 100) << "cannot drop privileges to uid " << kThirdUser;
      EXPECT_EQ(result, 0);
      EXPECT_EQ(contents(name), commit ? "new settings" : "old");
      EXPECT_EQ(entries(where), (std::vector<std::string>{"tavo.set"}));
      std::ofstream(path(name), std::ios::binary) << "old";  // every file here is mode 666
    }
  }
  chmod(path("locked").c_str(), 0755);
  if (!missing.empty()) GTEST_SKIP() << "the sticky directory of another user's: " << missing;
  if (geteuid() != 0) runAsAnotherUser({"rm", "-rf", path("sticky")});
}

// A temporary that a killed run left beside tavo.set goes at the next
// rewrite: only one of this user's, of that name, older than the run.
TEST_F(PosixHostFiles, AStaleTemporaryIsRemovedByTheNextRewrite) {
  if (const std::string why = testing::anotherUserMissing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  put("tavo.set", "old");
  const auto hourAgo = [&](const std::string& name) {
    const timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  put(".tavo-Ab3xY9", "stale");
  hourAgo(".tavo-Ab3xY9");
  put(".tavo-short", "not the pattern");
  hourAgo(".tavo-short");
  put("x.tavo-Ab3xY9", "not the pattern");
  hourAgo("x.tavo-Ab3xY9");
  fs::create_directory(path(".tavo-Dir123"));
  ASSERT_EQ(runAsAnotherUser({"touch", "-d", "1 hour ago", path(".tavo-Their1")}), "");

  PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
  put(".tavo-Young1", "another run's, made after this run started");
  EXPECT_EQ(rewrite(host, path("tavo.set"), "new"), FileResult::Ok);
  EXPECT_EQ(contents("tavo.set"), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{".tavo-Dir123", ".tavo-Their1", ".tavo-Young1",
                                                 ".tavo-short", "tavo.set", "x.tavo-Ab3xY9"}));
  if (geteuid() != 0) runAsAnotherUser({"rm", "-f", path(".tavo-Their1")});
}

// An image that may not be read, and one in a directory that may not be
// searched, are each refused for their own reason; root reads both, so the
// open is made as another user there.
TEST_F(PosixHostFiles, NoReadPermissionAndAClosedDirectoryAreToldApart) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  put("unreadable.bin", "x", 0000);
  put("closed/inside.bin", "x", 0644);
  ASSERT_EQ(chmod(path("closed").c_str(), 0600), 0);
  if (geteuid() == 0) {
    for (const char* name : {"unreadable.bin", "closed"}) {
      ASSERT_EQ(chown(path(name).c_str(), kAnotherUser, kAnotherUser), 0) << name;
    }
  }
  struct Case {
    const char* asked;
    FileResult result;
  };
  const Case cases[] = {
      {"unreadable.bin", FileResult::Unreadable},
      {"closed\\inside.bin", FileResult::PathRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string asked = dir_ + "\\" + c.asked;
    const int status = unprivileged(kAnotherUser, [&] {
      PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
      FileHandle handle = -1;
      return static_cast<int>(host.openFileToRead(asked, handle));
    });
    EXPECT_EQ(status, static_cast<int>(c.result));
  }
  ASSERT_EQ(chmod(path("closed").c_str(), 0755), 0);  // for the clean-up
}

// A file that may be written but not read, and one on a read-only file
// system, are each refused for their own reason, not as read-only files.
TEST_F(PosixHostFiles, AWriteOnlyFileAndAReadOnlyDiskAreToldApart) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  put("wo.set", "x", 0200);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("wo.set").c_str(), kAnotherUser, kAnotherUser), 0);
  }
  EXPECT_EQ(
      unprivileged(kAnotherUser,
                   [&] {
                     PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
                     FileHandle handle = -1;
                     return host.openFile(path("wo.set"), handle) == FileResult::Unreadable ? 0 : 1;
                   }),
      0);

  // A file system of its own, mounted read-only in a mount namespace of the child's.
  fs::create_directory(path("ro"));
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const int readOnlyDisk = unprivileged(uid, [&] {
    if (geteuid() != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 101;
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (unshare(CLONE_NEWNS) != 0) {
      return 101;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tavo-test", path("ro").c_str(), "tmpfs", 0, "size=16k") != 0) {
      return 102;
    }
    std::ofstream(path("ro/tavo.set")) << "x";
    if (mount(nullptr, path("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return 103;
    }
    PosixHost host({}, -1, -1, {PosixHostOptions::Output::Transcript});
    FileHandle handle = -1;
    return host.openFile(path("ro/tavo.set"), handle) == FileResult::ReadOnlyDisk ? 0 : 1;
  });
  ASSERT_LT(readOnlyDisk, 101) << "no mount namespace of its own for a read-only file system ("
                               << readOnlyDisk << "): needs root or unprivileged user namespaces";
  EXPECT_EQ(readOnlyDisk, 0);
}

}  // namespace
}  // namespace tavo
