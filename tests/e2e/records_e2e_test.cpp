// Intel HEX and S-record images through the real binary onto the simulator.
// What the emulator must hold is derived by another reader: srec_cat (Debian's
// srecord) crops the same file to the EPROM's window, moves it to byte 0 and
// fills the rest with FFh; the emulator's memory must equal that byte for
// byte, and the Len: field the size srec_cat writes without the fill. Then the
// refusals (the read message, a note naming the line, nothing sent, tavo.set
// untouched), raw images that begin with ":", and --watch loading a rebuilt
// HEX file again.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "image/records_text.h"
#include "support/download_checks.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string hexNumber(uint64_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

// Runs srec_cat with `args` in `dir`. Empty when it succeeded, else why not.
std::string srecCat(const ScratchDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> text = {"srec_cat"};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = (dir.path() / ".srec_cat-err").string();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(err, 2);
    execvp("srec_cat", argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  const int status = exitStatusOf(wstatus);
  if (status == 127) {
    return "srec_cat cannot be run: install srecord (scripts/install-deps.sh test installs it)";
  }
  if (status != 0)
    return "srec_cat failed (" + std::to_string(status) + "): " + dir.readText(".srec_cat-err");
  return {};
}

// A part of the target's address space that the EPROM answers for:
// [from, to), which srec_cat moves down by `down` to the EPROM's bytes.
struct Window {
  uint64_t from;
  uint64_t to;
  uint64_t down;
};

// srec_cat's inputs for the windows of one file, in parentheses where there
// are several, so that what follows applies to them all.
std::vector<std::string> srecInputs(const std::string& file, const char* format,
                                    const std::vector<Window>& windows) {
  std::vector<std::string> args;
  if (windows.size() > 1) args.push_back("(");
  for (const Window& w : windows) {
    args.insert(args.end(), {file, format, "-crop", hexNumber(w.from), hexNumber(w.to)});
    if (w.down != 0) args.insert(args.end(), {"-offset", "-" + hexNumber(w.down)});
  }
  if (windows.size() > 1) args.push_back(")");
  return args;
}

// The number in the box's Len: field.
long lenField(const std::string& out) {
  const size_t at = out.find("Len:");
  if (at == std::string::npos) return -1;
  return std::stol(out.substr(at + 4, 8));
}

std::string lines(const std::vector<std::string>& records, const char* end = "\n") {
  return recordFile(records, end);
}

// Data records of `bytes` from `address` on, `per` bytes each, Intel HEX with
// 16-bit addresses (the caller gives the base records).
std::vector<std::string> intelRun(uint16_t address, const std::vector<uint8_t>& bytes,
                                  size_t per = 16) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += per) {
    const size_t n = std::min(per, bytes.size() - i);
    out.push_back(intelData(static_cast<uint16_t>(address + i),
                            std::vector<uint8_t>(bytes.begin() + static_cast<long>(i),
                                                 bytes.begin() + static_cast<long>(i + n))));
  }
  return out;
}

std::vector<std::string> sRun(char type, uint64_t address, const std::vector<uint8_t>& bytes,
                              size_t per = 32) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += per) {
    const size_t n = std::min(per, bytes.size() - i);
    out.push_back(sLine(type, address + i,
                        std::vector<uint8_t>(bytes.begin() + static_cast<long>(i),
                                             bytes.begin() + static_cast<long>(i + n))));
  }
  return out;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A monitor for a 2764 at E000h: code, a message, and the 6502's vectors at
// the top, with gaps between.
std::string monitorHex() {
  return lines(joined({intelRun(0xE000, patternedImage(26, 1)),
                       intelRun(0xE100, patternedImage(19, 2)),
                       {intelData(0xFFFA, {0x00, 0xE0, 0x00, 0xE0, 0x00, 0xE0}), intelEnd()}}));
}

// 128 KB for a 27010 at 20000h, linear addressing, with a gap of 100h bytes:
// about 360 KB of HEX.
std::string linear128K() {
  const auto image = patternedImage(0x20000, 9);
  std::vector<std::string> records;
  for (uint32_t bank = 0; bank < 2; ++bank) {
    records.push_back(intelBase(0x04, static_cast<uint16_t>(2 + bank)));
    for (uint32_t at = 0; at < 0x10000; at += 16) {
      if (bank == 1 && at >= 0x4000 && at < 0x4100) continue;
      const uint32_t i = bank * 0x10000 + at;
      records.push_back(intelData(static_cast<uint16_t>(at),
                                  std::vector<uint8_t>(image.begin() + i, image.begin() + i + 16)));
    }
  }
  records.push_back(intelLine(0x05, 0, {0x00, 0x02, 0x00, 0x00}));
  records.push_back(intelEnd());
  return lines(records, "\r\n");
}

struct Case {
  const char* id;  // the test's name
  const char* what;
  std::string name;  // the image as tavo is given it
  std::string content;
  const char* format;  // srec_cat's name for it
  std::vector<std::string> options;
  uint32_t capacity;
  std::vector<Window> windows;
  bool mirror = false;
};

std::vector<Case> recordCases() {
  return {
      {"Intel2764",
       "Intel HEX for a 2764 at E000h",
       "monitor.hex",
       monitorHex(),
       "-intel",
       {"/2764"},
       0x2000,
       {{0xE000, 0x10000, 0xE000}}},
      {"RecordsUnderAnotherName",
       "the same records in a file with another name",
       "monitor.bin",
       monitorHex(),
       "-intel",
       {"/64"},
       0x2000,
       {{0xE000, 0x10000, 0xE000}}},
      {"S19For27256",
       "S19 for a 27256 at 8000h: a header, records out of order, a count",
       "fw.S19",
       lines(joined({{sLine('0', 0, bytesOf("fw"))},
                     sRun('1', 0xC000, patternedImage(300, 3)),
                     sRun('1', 0x8000, patternedImage(70, 4)),
                     sRun('1', 0xFFF0, patternedImage(16, 5)),
                     {sLine('5', 14, {})},
                     {sLine('9', 0x8000, {})}})),
       "-motorola",
       {"/27256"},
       0x8000,
       {{0x8000, 0x10000, 0x8000}}},
      {"S28For27128",
       "S28 for a 27128 at 10C000h",
       "fw.s28",
       lines(joined({sRun('2', 0x10C000, patternedImage(1000, 6)),
                     sRun('2', 0x10FF00, patternedImage(256, 7)),
                     {sLine('8', 0x10C000, {})}})),
       "-motorola",
       {"/27128"},
       0x4000,
       {{0x10C000, 0x110000, 0x10C000}}},
      {"S37For27512",
       "S37 for a 27512 at 80010000h",
       "fw.s37",
       lines(joined({sRun('3', 0x80010000, patternedImage(4000, 8)),
                     sRun('3', 0x8001F000, patternedImage(4096, 9)),
                     {sLine('7', 0x80010000, {})}})),
       "-motorola",
       {"/27512"},
       0x10000,
       {{0x80010000, 0x80020000, 0x80010000}}},
      {"IntelSegmentsFor27512",
       "Intel HEX in segments for a 27512 at F0000h, a record wrapping in its segment",
       "seg.ihx",
       lines(joined({{intelBase(0x02, 0xF000)},
                     intelRun(0x1000, patternedImage(100, 10)),
                     {intelData(0xFFF8, patternedImage(16, 11))},
                     {intelLine(0x03, 0, {0xF0, 0x00, 0x00, 0x00}), intelEnd()}})),
       "-intel",
       {"/27512"},
       0x10000,
       {{0xF0000, 0x100000, 0xF0000}}},
      {"Linear128KFor27010BothBanks",
       "128 KB for a 27010 at 20000h from its linear HEX, across both banks",
       "big.hex",
       linear128K(),
       "-intel",
       {"/27010"},
       0x20000,
       {{0x20000, 0x40000, 0x20000}}},
      {"MirrorMode2716",
       "mirror mode: a 2716 at F800h, sent 32 times",
       "small.hex",
       lines(joined({intelRun(0xF800, patternedImage(700, 12)),
                     {intelData(0xFFFE, {0x00, 0xF8}), intelEnd()}})),
       "-intel",
       {"/2716", "/a"},
       0x800,
       {{0xF800, 0x10000, 0xF800}},
       true},
      {"WindowNotAlignedToTheEprom",
       "a 2764 decoded at 1000h-2FFFh: 2000h is its byte 0",
       "odd.hex",
       lines(joined({intelRun(0x1800, patternedImage(0x1000, 13)), {intelEnd()}})),
       "-intel",
       {"/2764"},
       0x2000,
       {{0x1000, 0x2000, 0}, {0x2000, 0x3000, 0x2000}}},
  };
}

// What a failure shows of a case: its words, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.what;
}

class RecordImages : public ::testing::TestWithParam<Case> {};

TEST_P(RecordImages, TheEmulatorHoldsWhatSrecCatMakesOfTheSameFile) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.what);
  {
    SimRun sim(1);
    sim.dir.write(c.name, bytesOf(c.content));
    auto fill = srecInputs(c.name, c.format, c.windows);
    fill.insert(fill.end(),
                {"-fill", "0xFF", "0", hexNumber(c.capacity), "-o", "expected.bin", "-binary"});
    ASSERT_EQ(srecCat(sim.dir, fill), "");
    auto bare = srecInputs(c.name, c.format, c.windows);
    bare.insert(bare.end(), {"-o", "len.bin", "-binary"});
    ASSERT_EQ(srecCat(sim.dir, bare), "");
    const std::vector<uint8_t> eprom = sim.dir.read("expected.bin");
    ASSERT_EQ(eprom.size(), c.capacity);

    std::vector<std::string> args = {c.name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("/1");
    const RunResult r = sim.run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lenField(r.out), static_cast<long>(sim.dir.read("len.bin").size())) << r.out;

    // The emulator starts erased: what the download does not reach stays FFh.
    std::vector<uint8_t> expected(131072, 0xFF);
    const size_t copies = c.mirror ? 65536 / c.capacity : 1;
    for (size_t k = 0; k < copies; ++k) {
      std::copy(eprom.begin(), eprom.end(), expected.begin() + static_cast<long>(k * c.capacity));
    }
    const Json report = sim.report();
    EXPECT_TRUE(report["errors"].array.empty());
    const std::vector<uint8_t> memory = fromHex(report["memory"].string);
    ASSERT_EQ(memory.size(), expected.size());
    const auto differs = std::mismatch(memory.begin(), memory.end(), expected.begin());
    EXPECT_TRUE(differs.first == memory.end())
        << "the emulator's byte " << (differs.first - memory.begin()) << " is "
        << int(*differs.first) << ", srec_cat's " << int(*differs.second);
    const std::vector<uint8_t> saved = sim.dir.read("tavo.set");
    ASSERT_EQ(saved.size(), 86u);
    EXPECT_EQ(std::string(saved.begin() + 2, saved.begin() + 2 + static_cast<long>(c.name.size())),
              c.name);
  }
}

// Each case runs alone: a download onto the simulator takes its time on the line.
INSTANTIATE_TEST_SUITE_P(Images, RecordImages, ::testing::ValuesIn(recordCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.id);
                         });

// The trap of converting by hand: one stray record at 0100h and a 2764 at
// E000h. Refused with the read message, the note names the line; nothing is
// sent and the last download's tavo.set stays as it was.
TEST(RecordsEndToEnd, RecordsThatCannotBeLoadedAreRefusedAndNothingIsSent) {
  std::string badSum = intelData(0xE100, patternedImage(16, 2));
  badSum.replace(badSum.size() - 2, 2, "00");
  struct Refusal {
    const char* what;
    std::string content;
    std::vector<std::string> noted;
  };
  const Refusal cases[] = {
      {"a stray record below the window",
       lines(joined(
           {intelRun(0xE000, patternedImage(64, 1)), {intelData(0x0100, {0xC9})}, {intelEnd()}})),
       {"image file \"monitor.hex\": line 5, address 0100h: ", "more than one window"}},
      {"a bad checksum",
       lines({intelData(0xE000, {1, 2}), badSum, intelEnd()}),
       {"image file \"monitor.hex\": line 2, address E100h: checksum 00h"}},
      {"no end record",
       lines({intelData(0xE000, {1, 2})}),
       {"line 1: the file ends without the end record (type 01h)"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    SimRun sim(2);
    sim.dir.write("tavo.set", rom27Settings());
    sim.dir.write("monitor.hex", bytesOf(c.content));
    const RunResult r = sim.run({"monitor.hex", "/2764", "/2"});
    EXPECT_EQ(r.status, 1);
    // The message's leading line break leaves the first row empty, which a transcript omits.
    EXPECT_EQ(r.out, "Error reading file\n");
    for (const std::string& word : c.noted) EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
    EXPECT_FALSE(sim.dir.exists("report.json") && !sim.report()["bytes"].string.empty());
    EXPECT_EQ(sim.dir.read("tavo.set"), rom27Settings());
  }
}

// A raw image whose first byte is ":" (3Ah, an opcode of many a CPU), even
// one that begins with a record line, is raw bytes, byte for byte.
TEST(RecordsEndToEnd, ARawImageThatBeginsWithAColonStaysRaw) {
  std::vector<uint8_t> opcode = patternedImage(3000, 4);
  opcode[0] = ':';
  std::vector<uint8_t> lineFirst = bytesOf(intelData(0xE000, {1, 2, 3}) + "\r\n");
  const std::vector<uint8_t> code = patternedImage(5000, 5);
  lineFirst.insert(lineFirst.end(), code.begin(), code.end());
  for (const std::vector<uint8_t>& image : {opcode, lineFirst}) {
    SimRun sim(1);
    sim.dir.write("ROM.bin", image);
    const RunResult r = sim.run({"ROM", "/2764", "/1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lenField(r.out), static_cast<long>(image.size()));
    const auto memory = fromHex(sim.report()["memory"].string);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
  }
}

// tavo --watch on a HEX file: each rebuild loads again; a rebuild that leaves
// bad records is reported and the watch goes on to the next.
TEST(RecordsEndToEnd, TheWatchLoadsARebuiltHexFileAgain) {
  SimRun sim(2);
  const auto build = [&](unsigned seed) {
    return bytesOf(lines(joined({intelRun(0xF800, patternedImage(0x800, seed)), {intelEnd()}})));
  };
  sim.dir.write("monitor.hex", build(1));
  const std::string out = (sim.dir.path() / ".watch-out").string();
  const std::string err = (sim.dir.path() / ".watch-err").string();
  const pid_t pid = startTavo(TAVO_BINARY, sim.dir.path(),
                              {"--watch", "monitor.hex", "/2716", "/2"}, sim.env, out, err);
  ASSERT_GT(pid, 0);
  const auto transcript = [&] {
    std::vector<std::string> rows;
    const std::string text = sim.dir.readText(".watch-out");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      rows.push_back(text.size() > start + 9 ? text.substr(start + 9, end - start - 9) : "");
    }
    return rows;
  };
  const auto waitFor = [&](size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && transcript().size() < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return transcript().size() >= count;
  };
  // As an assembler writes its output: a new file renamed over the old.
  const auto rebuild = [&](const std::vector<uint8_t>& bytes) {
    sim.dir.write("monitor.new", bytes);
    fs::rename(sim.dir.path() / "monitor.new", sim.dir.path() / "monitor.hex");
  };
  bool ok = waitFor(1);
  if (ok) rebuild(build(2));
  ok = ok && waitFor(2);
  std::vector<uint8_t> spoilt = build(3);
  spoilt.resize(spoilt.size() - 12);  // the end record lost
  if (ok) rebuild(spoilt);
  ok = ok && waitFor(3);
  if (ok) rebuild(build(4));
  ok = ok && waitFor(4);
  kill(pid, SIGINT);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(ok) << sim.dir.readText(".watch-out") << sim.dir.readText(".watch-err");
  EXPECT_EQ(exitStatusOf(wstatus), 0);

  const std::string loaded = "monitor.hex: loaded 2048 bytes as 2716 on COM2";
  EXPECT_EQ(transcript(), (std::vector<std::string>{"load 1 " + loaded, "load 2 " + loaded,
                                                    "load 3 monitor.hex: Error reading file",
                                                    "load 4 " + loaded}));
  EXPECT_NE(sim.dir.readText(".watch-err").find("the file ends without the end record"),
            std::string::npos);
  const Json report = sim.report();
  EXPECT_EQ(downloadsIn(report), 3u);
  const auto memory = fromHex(report["memory"].string);
  const auto last = patternedImage(0x800, 4);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), memory.begin()));
}

}  // namespace
}  // namespace tavo::testing
