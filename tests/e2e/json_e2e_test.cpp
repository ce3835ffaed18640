// --json FILE, the real binary: each result against the schema (checked by
// python3-jsonschema) and against what the run really did: the simulator's
// report (the bytes on the line, its time), the bytes a pseudo-terminal's
// far end read, tavo.set as it stands after the run, the exit status and
// the notes on standard error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/far_end.h"
#include "report/sha256.h"
#include "support/download_checks.h"

namespace tavo::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kSchema = TAVO_SOURCE_DIR "/doc/tavo-result.schema.json";

// The schema's verdict on `lines` (JSON Lines): empty when it accepts every
// line, else what it found wrong, or why it could not check.
std::string schemaFaults(const ScratchDir& dir, const std::string& lines) {
  const std::string path = dir.path().string() + ".result-check";
  {
    std::ofstream out(path, std::ios::binary);
    out << lines;
  }
  const std::string command = "'" TAVO_PYTHON3 "' '" TAVO_SOURCE_DIR
                              "/tests/e2e/check_result.py' '" +
                              kSchema + "' '" + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "the schema check could not be started";
  std::string said;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) said.append(buffer, n);
  const int status = ::pclose(pipe);
  ::unlink(path.c_str());
  if (status == 0) return "";
  return said.empty() ? "the schema check failed with status " + std::to_string(status) : said;
}

std::vector<Json> jsonLines(const std::string& text) {
  std::vector<Json> values;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto value = Json::parse(text.substr(start, end - start));
    EXPECT_TRUE(value) << "not JSON: " << text.substr(start, end - start);
    values.push_back(value.value_or(Json{}));
  }
  return values;
}

// The notes as standard error holds them, without "tavo: ".
std::vector<std::string> notesOf(const std::string& err) {
  std::vector<std::string> notes;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    if (line.rfind("tavo: ", 0) == 0) notes.push_back(line.substr(6));
  }
  return notes;
}

std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  for (const Json& e : array.array) out.push_back(e.string);
  return out;
}

std::string digestOf(const std::vector<uint8_t>& bytes) {
  return hexText(sha256(bytes));
}

// The facts every result states of a run on the simulator, against its report.
void expectLineFacts(const Json& result, const Json& report) {
  const size_t onWire = report["bytes"].string.size() / 2;
  EXPECT_EQ(static_cast<size_t>(result["bytes_sent"].integer()), onWire);
  // The run's clock sees the first byte handed over before the wire starts
  // it, and the last leave after the wire ends it.
  EXPECT_GE(result["line_us"].integer() + 1, report["line_us"].integer());
  EXPECT_GE(result["wall_us"].integer(), result["line_us"].integer());
}

// The binary in the background, its output in files outside the directory.
class Background {
 public:
  Background(const ScratchDir& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env)
      : out_(dir.path().string() + ".out"), err_(dir.path().string() + ".err") {
    pid_ = startTavo(TAVO_BINARY, dir.path(), args, env, out_, err_);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_.c_str());
    ::unlink(err_.c_str());
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void signal(int number) const { ::kill(pid_, number); }
  // The exit status; none when the program did not end within the limit.
  std::optional<int> wait(milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        pid_ = -1;
        return exitStatusOf(wstatus);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
  }
  // Waits until standard output holds `count` lines; false after the limit.
  bool waitForLines(size_t count, milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const std::string text = out();
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

TEST(JsonResult, ADownloadIsWrittenWholeWithItsFacts) {
  SimRun sim(2);
  const auto image = patternedImage(20000, 4);
  sim.dir.write("ROM27.bin", image);
  const RunResult r = sim.run({"--json", "result.json", "rom27", "/27256", "/2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = sim.dir.readText("result.json");
  EXPECT_EQ(schemaFaults(sim.dir, text), "");
  const std::vector<Json> results = jsonLines(text);
  ASSERT_EQ(results.size(), 1u);
  const Json& result = results[0];
  EXPECT_EQ(result["arguments"].array.size(), 3u);
  EXPECT_EQ(result["arguments"][0].string, "rom27");
  EXPECT_EQ(result["job"].string, "download");
  // The DOS lookup finds rom27 as the file that is there.
  EXPECT_EQ(result["image"]["name"].string, "rom27.bin");
  EXPECT_EQ(result["image"]["path"].string, "ROM27.bin");
  EXPECT_EQ(result["image"]["size"].integer(), 20000);
  EXPECT_EQ(result["image"]["sha256"].string, digestOf(image));
  EXPECT_EQ(result["eprom"].string, "27256");
  EXPECT_EQ(result["mode"].string, "normal");
  EXPECT_EQ(result["port"]["com"].integer(), 2);
  EXPECT_EQ(result["port"]["wiring"].string, "sim:" + sim.reportPath);
  EXPECT_EQ(result["port"]["kind"].string, "simulator");
  expectLineFacts(result, sim.report());
  EXPECT_EQ(result["exit_status"].integer(), r.status);
  EXPECT_TRUE(result["completed"].boolean);
  EXPECT_EQ(result["error"].kind, Json::Kind::Null);
  EXPECT_EQ(result["message"].kind, Json::Kind::Null);
  EXPECT_EQ(strings(result["notes"]), notesOf(r.err));
  EXPECT_TRUE(result["settings_written"].boolean);
  EXPECT_EQ(sim.dir.read("tavo.set"), savedSettings(0x2F0, "rom27.bin", 5));
  // The screen still went to standard output, and no temporary is left.
  EXPECT_NE(r.out.find("Len: 20000"), std::string::npos) << r.out;
  for (const auto& e : std::filesystem::directory_iterator(sim.dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tavo-"), std::string::npos) << e.path();
  }
}

// Standard output carries the result alone; tavo.set stays as it was.
TEST(JsonResult, ACommandOnStandardOutputWithoutTheScreen) {
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(20000, 1));
  sim.dir.write("tavo.set", rom27Settings());
  const RunResult r = sim.run({"--json", "-", "/R"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(schemaFaults(sim.dir, r.out), "");
  const std::vector<Json> results = jsonLines(r.out);
  ASSERT_EQ(results.size(), 1u) << r.out;
  const Json& result = results[0];
  EXPECT_EQ(result["job"].string, "reset pulse");
  EXPECT_EQ(result["image"]["sha256"].kind, Json::Kind::Null);
  expectLineFacts(result, sim.report());
  EXPECT_GT(result["bytes_sent"].integer(), 0);
  EXPECT_TRUE(result["completed"].boolean);
  EXPECT_FALSE(result["settings_written"].boolean);
  EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings());
}

// Runs that fail: the error code and its message, or a file's message, and
// nothing on the line; the result's status is the program's.
struct FailedCase {
  const char* what;
  std::vector<std::string> args;
  bool image;
  std::optional<int> code;
  std::string message;
};

TEST(JsonResult, AFailedRunSaysWhy) {
  const FailedCase cases[] = {
      {"no emulator on the port",
       {"ROM27", "/27256", "/1"},
       true,
       6,
       "Error: emulator not connected to defined serial port"},
      {"an image too long",
       {"ROM27", "/2716", "/2"},
       true,
       5,
       "Error: file too long for defined type of eprom"},
      {"a refused command line",
       {"ROM27", "/2716", "/32"},
       true,
       1,
       "Error: multiple eprom definition"},
      {"a missing image",
       {"NOPE", "/2716", "/2"},
       false,
       std::nullopt,
       "Error reading binary file: file does not exist"},
  };
  for (const FailedCase& c : cases) {
    SCOPED_TRACE(c.what);
    SimRun sim(2);
    if (c.image) sim.dir.write("ROM27.bin", patternedImage(20000, 1));
    std::vector<std::string> args = {"--json", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = sim.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(schemaFaults(sim.dir, r.out), "");
    const std::vector<Json> results = jsonLines(r.out);
    ASSERT_EQ(results.size(), 1u) << r.out;
    const Json& result = results[0];
    EXPECT_EQ(result["exit_status"].integer(), 1);
    if (c.code) {
      EXPECT_EQ(result["error"]["code"].integer(), *c.code);
      EXPECT_EQ(result["error"]["message"].string, c.message);
    } else {
      EXPECT_EQ(result["error"].kind, Json::Kind::Null);
    }
    EXPECT_EQ(result["message"].string, c.message);
    EXPECT_EQ(result["bytes_sent"].integer(), 0);
    EXPECT_FALSE(result["completed"].boolean);
    EXPECT_FALSE(result["settings_written"].boolean);
    EXPECT_EQ(strings(result["notes"]), notesOf(r.err));
    EXPECT_FALSE(sim.dir.exists("tavo.set"));
  }
}

// The image is never written over, and a FILE that cannot be written ends
// the program before anything is sent.
TEST(JsonResult, TheImageOrAnUnwritableFileIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"./ROM27.bin", "is the image"},
      {"no-such-dir/result.json", "--json no-such-dir/result.json: "},
      {".", "--json .: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SimRun sim(2);
    const auto image = patternedImage(20000, 1);
    sim.dir.write("ROM27.bin", image);
    const RunResult r = sim.run({"--json", c.file, "ROM27", "/27256", "/2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(sim.dir.read("ROM27.bin"), image);
    // The simulator was never used: it wrote no report.
    EXPECT_FALSE(sim.dir.exists("report.json"));
    EXPECT_FALSE(sim.dir.exists("tavo.set"));
  }
}

TEST(JsonResult, AnInterruptedRunSaysHowFarItGot) {
  SimRun sim(2);
  sim.dir.write("BIG.bin", patternedImage(131072, 2));
  Background tavo(sim.dir, {"--json", "result.json", "BIG", "/27010", "/2"}, sim.env);
  // Well into the 11.8 s that the line needs.
  std::this_thread::sleep_for(milliseconds(1500));
  tavo.signal(SIGINT);
  const auto status = tavo.wait(milliseconds(20000));
  ASSERT_TRUE(status) << "still running 20 s after Ctrl-C";
  EXPECT_EQ(*status, 128 + SIGINT) << tavo.err();
  const std::string text = sim.dir.readText("result.json");
  EXPECT_EQ(schemaFaults(sim.dir, text), "");
  const std::vector<Json> results = jsonLines(text);
  ASSERT_EQ(results.size(), 1u) << text;
  const Json& result = results[0];
  EXPECT_EQ(result["exit_status"].integer(), *status);
  EXPECT_FALSE(result["completed"].boolean);
  EXPECT_FALSE(result["settings_written"].boolean);
  EXPECT_EQ(result["mode"].string, "two banks");
  const Json report = sim.report();
  EXPECT_EQ(static_cast<size_t>(result["bytes_sent"].integer()), report["bytes"].string.size() / 2);
  EXPECT_GT(result["bytes_sent"].integer(), 0);
  EXPECT_LT(result["bytes_sent"].integer(), 131072);
  EXPECT_FALSE(sim.dir.exists("tavo.set"));
}

// One line per load, written as each load ends (before the load's line on
// standard output), each with its own image.
TEST(JsonResult, AWatchWritesOneLinePerLoad) {
  SimRun sim(2);
  const auto first = patternedImage(1500, 1);
  const auto second = patternedImage(1800, 2);
  sim.dir.write("ROM27.bin", first);
  Background tavo(sim.dir, {"--watch", "--json", "loads.jsonl", "ROM27", "/2716", "/2"}, sim.env);
  ASSERT_TRUE(tavo.waitForLines(1, milliseconds(30000))) << tavo.err();
  EXPECT_EQ(jsonLines(sim.dir.readText("loads.jsonl")).size(), 1u);
  sim.dir.write("ROM27.new", second);
  std::filesystem::rename(sim.dir.path() / "ROM27.new", sim.dir.path() / "ROM27.bin");
  ASSERT_TRUE(tavo.waitForLines(2, milliseconds(30000))) << tavo.err();
  tavo.signal(SIGINT);
  const auto status = tavo.wait(milliseconds(20000));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << tavo.err();

  const std::string text = sim.dir.readText("loads.jsonl");
  EXPECT_EQ(schemaFaults(sim.dir, text), "");
  const std::vector<Json> results = jsonLines(text);
  ASSERT_EQ(results.size(), 2u) << text;
  EXPECT_EQ(results[0]["image"]["sha256"].string, digestOf(first));
  EXPECT_EQ(results[1]["image"]["sha256"].string, digestOf(second));
  EXPECT_EQ(results[1]["image"]["size"].integer(), 1800);
  // The simulator's report holds every load of the watch.
  const Json report = sim.report();
  EXPECT_EQ(
      static_cast<size_t>(results[0]["bytes_sent"].integer() + results[1]["bytes_sent"].integer()),
      report["bytes"].string.size() / 2);
  for (const Json& result : results) {
    EXPECT_EQ(result["exit_status"].integer(), 0);
    EXPECT_TRUE(result["completed"].boolean);
    EXPECT_TRUE(result["settings_written"].boolean);
  }
  EXPECT_EQ(sim.dir.read("tavo.set"), savedSettings(0x2F0, "ROM27.bin", 1));
}

// A device line: the bytes the far end read, and the device as wired.
TEST(JsonResult, ADownloadOnAPseudoTerminal) {
  ScratchDir dir;
  FarEnd far;
  ASSERT_TRUE(far.ok()) << "no pseudo-terminal";
  std::map<std::string, std::string> env = quietPorts(dir);
  env["TAVO_COM2"] = far.slave() + ",dsr=dtr";
  const auto image = patternedImage(3000, 5);
  dir.write("IMG.bin", image);
  far.startReading();
  const RunResult r = runTavo(TAVO_BINARY, dir, {"--json", "-", "IMG", "/2764", "/2"}, env);
  std::this_thread::sleep_for(milliseconds(50));
  far.stopReading();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(schemaFaults(dir, r.out), "");
  const std::vector<Json> results = jsonLines(r.out);
  ASSERT_EQ(results.size(), 1u) << r.out;
  const Json& result = results[0];
  EXPECT_EQ(static_cast<size_t>(result["bytes_sent"].integer()), far.bytes().size());
  EXPECT_EQ(result["port"]["wiring"].string, far.slave() + ",dsr=dtr");
  EXPECT_EQ(result["port"]["kind"].string, "device");
  EXPECT_EQ(result["image"]["sha256"].string, digestOf(image));
  EXPECT_TRUE(result["settings_written"].boolean);
  EXPECT_EQ(dir.read("tavo.set"), savedSettings(0x2F0, "IMG.bin", 3));
  // At 11,520 bytes a second the line takes at least this long.
  EXPECT_GE(result["line_us"].integer(), static_cast<long long>((far.bytes().size() - 1) * 86));
}

}  // namespace
}  // namespace tavo::testing
