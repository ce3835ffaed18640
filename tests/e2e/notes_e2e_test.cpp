// The real binary: what it says on standard error beside the screen, and the
// answers the shell expects to --help, -h and --version.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace tavo::testing {
namespace {

size_t linesOf(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(NotesEndToEnd, TheScreenKeepsItsMessageAndOneLineOnStandardErrorNamesTheCause) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string screen;  // the transcript, byte for byte
    std::vector<std::string> noted;
  };
  const Case cases[] = {
      {"missing image",
       {"NOPE"},
       "Error reading binary file: file does not exist\n",
       {"\"NOPE.bin\"", "not found", "case ignored"}},
      {"image that is a directory",
       {"DIR.bin", "/27256", "/2"},
       "Error reading binary file: file does not exist\n",
       {"\"DIR.bin\"", "cannot be opened for reading"}},
      // The screen stays empty, as it always has.
      {"empty image", {"EMPTY", "/16", "/2"}, "", {"\"EMPTY.bin\"", "is empty"}},
      // COM2, then "7C256" that may not follow it; the help box comes after the message.
      {"type with a letter",
       {"/27C256"},
       "Syntax error in command line\n",
       {"\"7C256\" in \"/27C256\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimRun sim(2);
    std::filesystem::create_directory(sim.dir.path() / "DIR.bin");
    sim.dir.write("ROM27.bin", patternedImage(20000));
    sim.dir.write("EMPTY.bin", {});
    if (c.screen.find("Syntax") == 0) sim.dir.write("tavo.set", rom27Settings());
    const RunResult r = sim.run(c.args);
    EXPECT_EQ(r.status, 1);
    if (c.screen.find("Syntax") == 0) {
      EXPECT_EQ(r.out.substr(0, c.screen.size()), c.screen);
    } else {
      EXPECT_EQ(r.out, c.screen);
    }
    ASSERT_EQ(linesOf(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.substr(0, 6), "tavo: ");
    for (const std::string& word : c.noted) EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
  }
}

TEST(NotesEndToEnd, ANoteShowsControlBytesOfAFileNameEscaped) {
  SimRun sim(2);
  const RunResult r = sim.run({"A\x1b]0;owned\x07"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"A\\e]0;owned\\a.bin\""), std::string::npos) << r.err;
}

TEST(NotesEndToEnd, HelpAndVersionAloneAnswerOnStandardOutput) {
  SimRun sim(2);
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    const RunResult r = sim.run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 12), "Usage: tavo ");
    EXPECT_NE(r.out.find("TAVO_COM1"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  const RunResult version = sim.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.substr(0, 5), "tavo ");
  EXPECT_EQ(linesOf(version.out), 1u);

  // Beside other arguments, a file name as under DOS.
  const RunResult named = sim.run({"-h", "/2"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "Error reading binary file: file does not exist\n");
  EXPECT_NE(named.err.find("\"-h.bin\""), std::string::npos) << named.err;
  EXPECT_FALSE(sim.dir.exists("tavo.set"));
}

}  // namespace
}  // namespace tavo::testing
