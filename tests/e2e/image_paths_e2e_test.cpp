// The real binary with the image named as a shell writes it (a path with
// "/", completed by the shell) and with images the user may read but not
// write; the help and version texts onto an output that takes nothing.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

// The image name that tavo.set keeps, up to its length byte.
std::string savedName(const std::vector<uint8_t>& settings) {
  if (settings.size() != 86)
    return "(tavo.set holds " + std::to_string(settings.size()) + " bytes)";
  return std::string(settings.begin() + 2, settings.begin() + 2 + settings[82]);
}

bool memoryHolds(const Json& report, const std::vector<uint8_t>& image) {
  const auto memory = fromHex(report["memory"].string);
  return memory.size() == 131072u && std::equal(image.begin(), image.end(), memory.begin());
}

TEST(ImagePathsEndToEnd, APathAsTheShellWritesItIsTheImageAndTavoSetKeepsItsDosForm) {
  struct Case {
    std::vector<std::string> args;
    std::string saved;  // and shown in the box's File row
  };
  ScratchDir probe;
  const std::string absolute = (probe.path() / "examples" / "ROM27.bin").string();
  std::string absoluteDos = absolute;
  std::replace(absoluteDos.begin(), absoluteDos.end(), '/', '\\');
  ASSERT_LE(absoluteDos.size(), 80u)
      << "the scratch directory's path is too long for this test: " << absolute;
  const Case cases[] = {
      {{"examples/ROM27.bin", "/2716", "/1"}, "examples\\ROM27.bin"},
      {{"./examples/ROM27", "/2716", "/1"}, "examples\\ROM27.bin"},
      {{absolute, "/2716", "/1"}, absoluteDos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimRun sim(1);
    // The absolute path names the file in the probe's directory, which is the same for every case.
    const fs::path where = c.args[0] == absolute ? probe.path() : sim.dir.path();
    fs::create_directories(where / "examples");
    const auto image = patternedImage(2048);
    std::ofstream(where / "examples" / "ROM27.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    const RunResult r = sim.run(c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const auto rows = screenRows(r.out);
    ASSERT_GE(rows.size(), 2u) << r.out;
    const std::u32string file = decodeUtf8("│ File: " + c.saved.substr(0, 35));
    EXPECT_TRUE(rows[1].substr(0, file.size()) == file) << r.out;
    EXPECT_EQ(savedName(sim.dir.read("tavo.set")), c.saved);
    EXPECT_TRUE(memoryHolds(sim.report(), image)) << "the emulator holds another image";

    // The name as tavo.set keeps it serves the next run, which repeats the download.
    fs::remove(sim.reportPath);
    const RunResult again = sim.run({});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(memoryHolds(sim.report(), image)) << "the repeated download differs";
  }
}

// Where neither reading names a file, the DOS reading and its message stand,
// and a second note says how a path is written (a backslash in a note shows
// doubled). Nothing is sent, tavo.set is not written.
TEST(ImagePathsEndToEnd, APathThatNamesNoFileGetsTheDosMessageAndANoteOnHowToWriteIt) {
  struct Case {
    std::vector<std::string> args;
    std::string screen;  // the first line of the transcript
    std::vector<std::string> noted;
  };
  const Case cases[] = {
      {{"examples/ROM28.bin", "/27256", "/1"},
       "Error: can't accept command /R|/D|/E|/F and filename",
       {"no file \"examples/ROM28.bin\" either", "tavo 'examples\\\\ROM28.bin' /27256 /1"}},
      {{"/rom-nowhere/x.bin", "/2716", "/1"},
       "Syntax error in command line",
       {"stops at \"om-nowhere\"", "tavo '\\\\rom-nowhere\\\\x.bin' /2716 /1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimRun sim(1);
    sim.dir.write("examples.bin", patternedImage(100));
    const RunResult r = sim.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(0, c.screen.size()), c.screen) << r.out;
    for (const std::string& word : c.noted) EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
    EXPECT_FALSE(sim.dir.exists("tavo.set"));
  }
}

TEST(ImagePathsEndToEnd, AnUnknownEpromTypeIsNamedWithTheTypesThereAre) {
  SimRun sim(2);
  sim.dir.write("tavo.set", rom27Settings());
  sim.dir.write("ROM27.bin", patternedImage(20000));
  const RunResult r = sim.run({"/27257"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 28), "Syntax error in command line") << r.out;
  EXPECT_NE(r.err.find("\"27257\" is no EPROM type"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/16 /32 /64 /128 /256 /512 /010 /101"), std::string::npos) << r.err;
}

// ------------------------------------------------- images that may not be written

// Who runs as root gives it up: root may write any file, so the refusal the
// image must survive only exists for somebody else. A normal user is refused
// on its own.
int dropRootIfAny() {
  return giveUpRoot() == 0 ? 0 : 125;
}

// The scratch directory open to the unprivileged user, the way there included.
void openToAnyone(const fs::path& dir) {
  ::chmod(dir.c_str(), 0777);
  for (fs::path up = dir.parent_path(); up != up.parent_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
      ::chmod(up.c_str(), st.st_mode | 0001);
    }
    if (up == fs::temp_directory_path()) break;
  }
}

TEST(ImagePathsEndToEnd, AnImageTheUserMayReadButNotWriteIsLoaded) {
  struct Case {
    const char* what;
    mode_t mode;
    bool dropRoot;
  };
  const Case cases[] = {
      // No write permission bit at all: the DOS read-only attribute, for root too.
      {"read-only attribute", 0444, false},
      // Group-writable, but neither the owner nor others may write: as root, a
      // root-owned file read by another user (another user's build tree); as a
      // normal user, its own file that it may not write.
      {"not this user's to write", 0464, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimRun sim(2);
    const auto image = patternedImage(2048);
    sim.dir.write("RO.bin", image);
    ASSERT_EQ(::chmod((sim.dir.path() / "RO.bin").c_str(), c.mode), 0);
    if (c.dropRoot) openToAnyone(sim.dir.path());
    const std::string outPath = (sim.dir.path() / ".stdout").string();
    const std::string errPath = (sim.dir.path() / ".stderr").string();
    // Root's build tree may be in a private home that the other user cannot enter.
    const std::string binary =
        c.dropRoot ? runnableByUnprivileged(TAVO_BINARY, sim.dir.path()) : TAVO_BINARY;
    ASSERT_FALSE(binary.empty()) << "no copy of the binary for uid " << kUnprivileged;
    const pid_t pid = startTavo(binary, sim.dir.path(), {"RO", "/2716", "/2"}, sim.env, outPath,
                                errPath, c.dropRoot ? dropRootIfAny : nullptr);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    const int status = exitStatusOf(wstatus);
    const std::string out = sim.dir.readText(".stdout");
    const std::string err = sim.dir.readText(".stderr");
    ASSERT_NE(status, 125) << "cannot drop to uid " << kUnprivileged;
    ASSERT_NE(status, 127) << err;
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("File: RO.bin"), std::string::npos) << out;
    EXPECT_EQ(savedName(sim.dir.read("tavo.set")), "RO.bin");
    EXPECT_TRUE(memoryHolds(sim.report(), image));
  }
}

// An image that is there but cannot be read: the screen keeps its one
// message, the note says which reason it is. Root reads any file, so the run
// gives root's rights up.
TEST(ImagePathsEndToEnd, AnImageThatCannotBeReadIsNamedWithItsReason) {
  const std::string refused = "tavo: image file \"NOREAD.bin\" cannot be opened for reading: ";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string note;
  };
  const Case cases[] = {
      {"mode 0000",
       [](const fs::path& image) {
         std::ofstream(image) << "x";
         ::chmod(image.c_str(), 0000);
       },
       refused + "no read permission (chmod u+r, or ask its owner)\n"},
      {"a directory", [](const fs::path& image) { fs::create_directory(image); },
       refused + "it is a directory\n"},
      {"a FIFO", [](const fs::path& image) { ::mkfifo(image.c_str(), 0666); },
       refused + "not an ordinary file (a device, a FIFO or a socket), never opened\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimRun sim(2);
    c.make(sim.dir.path() / "NOREAD.bin");
    openToAnyone(sim.dir.path());
    const std::string outPath = (sim.dir.path() / ".stdout").string();
    const std::string errPath = (sim.dir.path() / ".stderr").string();
    const std::string binary = runnableByUnprivileged(TAVO_BINARY, sim.dir.path());
    ASSERT_FALSE(binary.empty()) << "no copy of the binary for uid " << kUnprivileged;
    const pid_t pid = startTavo(binary, sim.dir.path(), {"NOREAD", "/2716", "/2"}, sim.env, outPath,
                                errPath, dropRootIfAny);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    const int status = exitStatusOf(wstatus);
    const std::string err = sim.dir.readText(".stderr");
    ASSERT_NE(status, 125) << "cannot drop to uid " << kUnprivileged;
    ASSERT_NE(status, 127) << err;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sim.dir.readText(".stdout"), "Error reading binary file: file does not exist\n");
    EXPECT_EQ(err, c.note);
  }
}

// ------------------------------------------------------ help onto a full disk

// The text is the job of --help and --version: where it cannot be written,
// the run says so on standard error and fails, as the shell's tools do.
TEST(ImagePathsEndToEnd, HelpAndVersionOntoAFullDiskReportTheWriteErrorWithStatus1) {
  struct stat st {};
  ASSERT_EQ(::stat("/dev/full", &st), 0)
      << "this test writes to /dev/full: " << std::strerror(errno);
  ScratchDir dir;
  for (const char* word : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(word);
    const std::string errPath = (dir.path() / ".stderr").string();
    const pid_t pid =
        startTavo(TAVO_BINARY, dir.path(), {word}, quietPorts(dir), "/dev/full", errPath);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_EQ(exitStatusOf(wstatus), 1);
    const std::string err = dir.readText(".stderr");
    EXPECT_EQ(err, "tavo: standard output could not be written: " +
                       std::string(std::strerror(ENOSPC)) + "\n");
  }
}

}  // namespace
}  // namespace tavo::testing
