#include "sim/capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/binary_run.h"
#include "support/frames.h"
#include "support/json.h"

namespace tavo {
namespace {

using testing::Json;
using Bytes = std::vector<uint8_t>;

using testing::addBlock;
using testing::addPair;

Bytes image2716() {
  Bytes image(2048);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return image;
}

// The download of a 2716, as it leaves the line: the first pair, the load's
// three pairs, two blocks and the closing pairs.
Bytes download2716(const Bytes& image) {
  Bytes stream;
  addPair(stream, 0x02);
  for (uint8_t code : {0x03, 0x07, 0x7E}) addPair(stream, code);
  addBlock(stream, &image[0]);
  addBlock(stream, &image[1024]);
  addPair(stream, 0x04);
  addPair(stream, 0x05);
  return stream;
}

Json parse(const std::string& text) {
  auto json = Json::parse(text);
  EXPECT_TRUE(json) << "not JSON";
  return json.value_or(Json{});
}

std::string hex(const Bytes& bytes) {
  std::ostringstream out;
  writeCaptureLine(out, CaptureChunk{0, bytes});
  return out.str().substr(2, bytes.size() * 2);
}

// The stream cut where a sender would cut it: arrival intervals of the two
// pauses, then short intervals that are no gaps.
std::vector<CaptureChunk> chunked(const Bytes& stream, size_t chunkSize) {
  std::vector<CaptureChunk> chunks;
  uint64_t t = 5'000'000;
  auto add = [&](size_t from, size_t to) {
    for (size_t at = from; at < to; at += chunkSize) {
      const size_t end = std::min(to, at + chunkSize);
      chunks.push_back({t, Bytes(stream.begin() + static_cast<long>(at),
                                 stream.begin() + static_cast<long>(end))});
      t += 400;  // well under a gap
    }
  };
  add(0, 2);
  t += 196'608;
  add(2, 8);
  t += 65'536;
  add(8, stream.size());
  return chunks;
}

TEST(CaptureReport, AnArrivalIntervalIsAGapAndTheStreamIsDecodedAsTheSimulatorWould) {
  const Bytes image = image2716();
  const Bytes stream = download2716(image);
  for (size_t chunkSize : {1, 6, 100, 4096}) {
    SCOPED_TRACE(chunkSize);
    const Json report = parse(captureReport(chunked(stream, chunkSize)));
    EXPECT_EQ(report["bytes"].string, hex(stream));
    ASSERT_EQ(report["gaps"].array.size(), 2u);
    // The interval since the chunk before: the pause and the 400 us after that chunk.
    EXPECT_EQ(report["gaps"][0][0].integer(), 2);
    EXPECT_EQ(report["gaps"][0][1].integer(), 196'608 + 400);
    EXPECT_EQ(report["gaps"][1][0].integer(), 8);
    EXPECT_EQ(report["gaps"][1][1].integer(), 65'536 + 400);
    EXPECT_TRUE(report["errors"].array.empty());
    EXPECT_EQ(report["target"].string, "running");
    EXPECT_EQ(report["memory"].string.substr(0, 4096), hex(image));
    EXPECT_EQ(report["memory"].string.substr(4096, 8), "ffffffff");
    // Six pairs and two blocks, in stream order.
    ASSERT_EQ(report["events"].array.size(), 8u);
    EXPECT_EQ(report["events"][4]["kind"].string, "block");
    EXPECT_EQ(report["events"][4]["address"].integer(), 0);
    EXPECT_EQ(report["events"][5]["address"].integer(), 1024);
    // Nothing of the UART is seen from the far end.
    EXPECT_EQ(report["baud"].integer(), 0);
    EXPECT_EQ(report["format"].string, "");
    EXPECT_TRUE(report["writes"].array.empty());
    EXPECT_TRUE(report["dsr_samples"].array.empty());
  }
}

TEST(CaptureReport, AStreamCutShortAndABadSumAreProtocolErrors) {
  const Bytes image = image2716();
  Bytes stream = download2716(image);
  stream[8 + 2 + 256] ^= 0x01;  // the first packet's sum
  stream.resize(stream.size() - 1);
  const Json report = parse(captureReport({{0, stream}}));
  const auto& errors = report["errors"].array;
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["index"].integer(), 8 + 2 + 256);
  EXPECT_NE(errors[0]["text"].string.find("bad sum"), std::string::npos);
  EXPECT_NE(errors[1]["text"].string.find("frame cut short"), std::string::npos);
  EXPECT_EQ(report["target"].string, "reset");
}

TEST(CaptureReport, NothingCapturedIsAnEmptyLine) {
  const Json report = parse(captureReport({}));
  EXPECT_EQ(report["bytes"].string, "");
  EXPECT_EQ(report["line_us"].integer(), 0);
  EXPECT_TRUE(report["events"].array.empty());
}

TEST(CaptureFile, ChunksAreWrittenAndReadBackWithCommentsAndBlankLinesSkipped) {
  const std::vector<CaptureChunk> chunks = {{17, {0x02, 0xFD}}, {196'700, {0x00, 0xAB, 0xFF}}};
  std::stringstream file;
  file << "# two chunks\n\n";
  for (const auto& c : chunks) writeCaptureLine(file, c);
  EXPECT_EQ(file.str(), "# two chunks\n\n17 02fd\n196700 00abff\n");
  std::vector<CaptureChunk> read;
  std::string error;
  ASSERT_TRUE(readCapture(file, read, error)) << error;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].arrivalUs, 196'700u);
  EXPECT_EQ(read[1].bytes, chunks[1].bytes);
}

TEST(CaptureFile, AFaultyLineIsRefusedWithItsNumberAndReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"10 02fd\nx 02\n", "line 2: no arrival time"},
      {"10\n", "line 1: no space after the arrival time"},
      {"10 02f\n", "line 1: the bytes are not pairs of hex digits"},
      {"10 0g\n", "line 1: the bytes are not pairs of hex digits"},
      {"10 \n", "line 1: the bytes are not pairs of hex digits"},
      {"20 02\n# back in time\n10 fd\n", "line 3: arrives before the line above it"},
      {"99999999999999999999 02\n", "line 1: arrival time out of range"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    std::vector<CaptureChunk> chunks;
    std::string error;
    EXPECT_FALSE(readCapture(in, chunks, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// The tool on a socket: what a virtual machine's serial line would send, with
// a pause that the report shows as a gap. The tool times a chunk when its read
// returns, and a loaded machine may wake it late for the first chunk, so the
// gap is held to half the pause.
TEST(CaptureTool, ListensOnASocketAndReportsWhatArrivedWithItsPause) {
  testing::ScratchDir dir;
  const std::string socketPath = (dir.path() / "line.sock").string();
  const std::string capturePath = (dir.path() / "line.capture").string();
  const std::string reportPath = (dir.path() / "report.json").string();
  const pid_t tool = testing::startTavo(
      TAVO_CAPTURE, dir.path(), {"--listen", socketPath, "--save", capturePath, reportPath}, {},
      (dir.path() / "out").string(), (dir.path() / "err").string());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  const int line = socket(AF_UNIX, SOCK_STREAM, 0);
  bool connected = false;
  for (int tries = 0; tries < 500 && !connected; ++tries) {
    connected = connect(line, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connected) << "the tool did not listen";
  const Bytes stream = download2716(image2716());
  ASSERT_EQ(write(line, stream.data(), 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(write(line, stream.data() + 2, stream.size() - 2),
            static_cast<ssize_t>(stream.size() - 2));
  close(line);

  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  EXPECT_EQ(testing::exitStatusOf(status), 0) << dir.readText("err");
  const Json report = parse(dir.readText("report.json"));
  EXPECT_EQ(report["bytes"].string, hex(stream));
  ASSERT_FALSE(report["gaps"].array.empty());
  EXPECT_EQ(report["gaps"][0][0].integer(), 2);
  EXPECT_GE(report["gaps"][0][1].integer(), 50'000);
  EXPECT_TRUE(report["errors"].array.empty());
  EXPECT_FALSE(dir.exists("line.sock"));

  // The saved capture decodes into the same report.
  std::ifstream saved(capturePath);
  std::vector<CaptureChunk> chunks;
  std::string error;
  ASSERT_TRUE(readCapture(saved, chunks, error)) << error;
  EXPECT_EQ(captureReport(chunks), dir.readText("report.json"));
}

}  // namespace
}  // namespace tavo
