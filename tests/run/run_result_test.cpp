// The run's result as facts, against what the run really did: the
// simulator's report (bytes, line time), the in-memory tavo.set and the
// screen's message, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/sha256.h"
#include "run/run_sequence.h"
#include "run/simulator_on_com2.h"

namespace tavo {
namespace {

using testing::Json;

// Type 1 is the 2716, and the length of 9 counts "ROM27.bin". The commands in the table have no
// name or port on their own line, so they take both from this record.
std::vector<uint8_t> rom27Settings() {
  SettingsRecord saved;
  const std::string name = "ROM27.bin";
  std::copy(name.begin(), name.end(), saved.fileName.begin());
  saved.nameLength = 9;
  saved.port = kCom2;
  saved.epromType = 1;
  const RecordBytes bytes = encodeRecord(saved);
  return {bytes.begin(), bytes.end()};
}

// One run with its disk, its simulated emulator and its result. The host is declared before com2
// because members are built in that order and com2 is built from it.
struct FactsRun {
  MemoryHost host;
  SimulatorOnCom2 com2{host};
  RunResult result;

  Json run(const std::string& tail) {
    host.tail = tail;
    auto state = std::make_unique<RunState>();
    RunHooks hooks;
    // The run's clock is the simulator's virtual one, so the wall time and the line time can be
    // compared without depending on the speed of the machine.
    hooks.nowNs = [this] { return com2.clock->nowNs(); };
    // Without this the result has no digest and its byte count and line time stay 0, as
    // UnmeasuredRunsLeaveTheLinesFactsOut shows.
    hooks.measure = true;
    result = runSequence(host, *com2.ports, *state, hooks);
    // The ports are finished before the report is taken, so that the report covers the whole run.
    com2.ports->finish();
    return com2.report();
  }
};

struct FactsCase {
  const char* what;
  std::string tail;
  size_t imageBytes;  // ROM27.bin's size; 0: no such file
  bool settingsFile;  // tavo.set holds ROM27.bin as a 2716 on COM2
  bool failCreate;    // tavo.set cannot be written
  bool failRead;      // ROM27.bin cannot be read
  // expected
  int status;
  // Not each failure has a code: a missing or unreadable image ends with status 1 and a message,
  // but no error here.
  std::optional<ErrorCode> error;
  std::string message;
  // Separate from the status: help ends with status 0 and is not a completed job.
  bool completed;
  bool settingsWritten;
  bool parsed;
  uint8_t command;
  std::optional<DownloadMode> mode;
  bool digest;  // the image was read for a download
};

// Three entries are easy to misread. A download whose tavo.set cannot be written still has status
// 0 and is completed, with the message as the one sign. The image of 5000 bytes fails because a
// 2716 holds 2048. For the refused line the command and mode given here are not compared, since
// parsed is false.
const FactsCase kCases[] = {
    {"a download", " ROM27 /27256 /2", 20000, false, false, false, 0, std::nullopt, "", true, true,
     true, kDownload, DownloadMode::Normal, true},
    {"a mirrored download", " ROM27 /2716 /2 /a", 2000, false, false, false, 0, std::nullopt, "",
     true, true, true, kDownload, DownloadMode::Mirror, true},
    {"the 128 KB type", " ROM27 /27010 /2", 70000, false, false, false, 0, std::nullopt, "", true,
     true, true, kDownload, DownloadMode::TwoBanks, true},
    {"a download whose tavo.set cannot be written", " ROM27 /2716 /2", 1000, false, true, false, 0,
     std::nullopt, "Error writing settings file TAVO.SET", true, false, true, kDownload,
     DownloadMode::Normal, true},
    {"a command", " /R", 100, true, false, false, 0, std::nullopt, "", true, false, true,
     kResetPulse, DownloadMode::Normal, false},
    {"help", " /?", 100, true, false, false, 0, std::nullopt, "", false, false, true, kHelp,
     DownloadMode::Normal, false},
    {"an image too long", " ROM27 /2716 /2", 5000, false, false, false, 1, ErrorCode::FileTooLong,
     "Error: file too long for defined type of eprom", false, false, true, kDownload,
     DownloadMode::Normal, false},
    {"a refused command line", " ROM27 /2716 /32 /2", 100, false, false, false, 1,
     ErrorCode::MultipleEprom, "Error: multiple eprom definition", false, false, false, kDownload,
     DownloadMode::Normal, false},
    {"a missing image", " NOPE /2716 /2", 0, false, false, false, 1, std::nullopt,
     "Error reading binary file: file does not exist", false, false, true, kDownload,
     DownloadMode::Normal, false},
    {"an image that cannot be read", " ROM27 /2716 /2", 1000, false, false, true, 1, std::nullopt,
     "Error reading file", false, false, true, kDownload, DownloadMode::Normal, false},
};

TEST(RunResult, EachEndOfARunAsItsFacts) {
  for (const FactsCase& c : kCases) {
    SCOPED_TRACE(c.what);
    FactsRun r;
    std::vector<uint8_t> image(c.imageBytes);
    // i * 7 alone repeats every 256 bytes, which would make all the full blocks alike. Adding i /
    // 251 shifts the pattern: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 251);
    if (c.imageBytes > 0) r.host.files["ROM27.bin"].bytes = image;
    if (c.settingsFile) r.host.files["tavo.set"].bytes = rom27Settings();
    if (c.failCreate) r.host.faults.failCreate.insert("tavo.set");
    if (c.failRead) r.host.faults.failRead.insert("ROM27.bin");
    // The optional keeps "no tavo.set" apart from one with no bytes, so a run that creates the
    // file counts as a change.
    const auto settings = [&r]() -> std::optional<std::vector<uint8_t>> {
      const auto it = r.host.files.find("tavo.set");
      if (it == r.host.files.end()) return std::nullopt;
      return it->second.bytes;
    };
    const auto settingsBefore = settings();
    const Json report = r.run(c.tail);
    const RunResult& result = r.result;

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.exit, c.status == 0 ? RunExit::Done : RunExit::Failed);
    EXPECT_EQ(r.host.exit, result.exit);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.completed, c.completed);
    EXPECT_EQ(result.parsed, c.parsed);
    EXPECT_FALSE(result.textOnly);
    // After a refused command line these facts have no settled meaning, so they are left
    // unchecked.
    if (c.parsed) {
      EXPECT_EQ(result.command, c.command);
      EXPECT_EQ(result.mode(), c.mode);
      // The port is COM2 in each parsed case, typed as /2 or taken from the saved record.
      EXPECT_EQ(result.com, 2);
    }
    // tavo.set as the run left it.
    EXPECT_EQ(result.settingsWritten, c.settingsWritten);
    // The claim is checked against the disk: the file must differ from before exactly when the
    // result says it was written.
    EXPECT_EQ(settings() != settingsBefore, c.settingsWritten);
    // The image as named, and its digest when it was read.
    if (c.parsed) {
      EXPECT_EQ(result.imageName, c.imageBytes > 0 ? "ROM27.bin" : "NOPE.bin");
      // No foundPath hook is set here, so the path is the name itself.
      EXPECT_EQ(result.imagePath, result.imageName);
      // The size is known before the contents are read, so the image that cannot be read still
      // reports its 1000 bytes.
      EXPECT_EQ(result.imageSize, c.failRead ? 1000u : c.imageBytes);
    }
    // This must stop the test on a mismatch, because the digest is dereferenced below.
    ASSERT_EQ(result.imageSha256.has_value(), c.digest);
    if (c.digest) {
      EXPECT_EQ(*result.imageSha256, sha256(image));
    }
    // What the line carried, by the simulator's own count and clock.
    const uint64_t onWire = report["bytes"].string.size() / 2;
    EXPECT_EQ(result.bytesSent, onWire);
    // The report counts in whole microseconds, so the nanoseconds are rounded to the nearest:
    // 2051730400 + 500, divided by 1000, is 2051730.
    EXPECT_EQ((result.lineNs + 500) / 1000, static_cast<uint64_t>(report["line_us"].integer()));
    // Time on the line is part of the time of the run, so it cannot be the larger.
    EXPECT_GE(result.wallNs, result.lineNs);
  }
}

TEST(RunResult, TheTextAloneIsTheJob) {
  for (const char* tail : {" --help", " --version"}) {
    FactsRun r;
    r.run(tail);
    EXPECT_TRUE(r.result.textOnly) << tail;
    EXPECT_EQ(r.result.status, 0) << tail;
    EXPECT_EQ(r.result.bytesSent, 0u) << tail;
  }
}

// The image is found where the host's lookup finds it, and a check of that
// path can end the run before the image is opened.
TEST(RunResult, TheImageFoundAndRefusedBeforeItIsOpened) {
  FactsRun r;
  r.host.files["ROM27.bin"].bytes.assign(100, 1);
  std::vector<std::string> opened;
  // Each name the host opens is recorded. The list must stay empty, which shows that the refusal
  // came before the image was opened.
  r.host.onOpen = [&opened](const std::string& name) { opened.push_back(name); };
  r.host.tail = " rom27 /2716 /2";
  auto state = std::make_unique<RunState>();
  RunHooks hooks;
  // The hook receives the typed name in its own case with the extension added: "rom27" arrives as
  // "rom27.bin" and becomes "/images/rom27.bin".
  hooks.foundPath = [](std::string_view name) { return "/images/" + std::string(name); };
  std::string named;
  hooks.imageNamed = [&named](const RunState&, const RunResult& found) { named = found.imagePath; };
  std::string checked;
  // Answering false ends the run with status 1. The path is kept to show that the check sees the
  // path found, not the name typed.
  hooks.imageAllowed = [&checked](const std::string& path) {
    checked = path;
    return false;
  };
  const RunResult result = runSequence(r.host, *r.com2.ports, *state, hooks);
  EXPECT_EQ(named, "/images/rom27.bin");
  EXPECT_EQ(checked, "/images/rom27.bin");
  EXPECT_EQ(result.imagePath, "/images/rom27.bin");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(result.bytesSent, 0u);
}

// A run that does not write its result takes no digest and counts nothing:
// what it costs on every byte is left out.
TEST(RunResult, UnmeasuredRunsLeaveTheLinesFactsOut) {
  FactsRun r;
  r.host.files["ROM27.bin"].bytes.assign(2000, 0x42);
  r.host.tail = " ROM27 /2716 /2";
  auto state = std::make_unique<RunState>();
  // No hooks are given, so nothing asks for measuring.
  const RunResult result = runSequence(r.host, *r.com2.ports, *state);
  r.com2.ports->finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.imageSize, 2000u);
  EXPECT_FALSE(result.imageSha256.has_value());
  EXPECT_EQ(result.bytesSent, 0u);
  EXPECT_EQ(result.lineNs, 0u);
  // The simulator did receive bytes, so the zeros above mean "not counted" and not "nothing sent".
  EXPECT_FALSE(r.com2.report()["bytes"].string.empty());
}

}  // namespace
}  // namespace tavo
