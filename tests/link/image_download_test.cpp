#include "link/image_download.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/progress_line.h"
#include "support/frames.h"
#include "support/memory_host.h"
#include "support/recording_ports.h"

namespace tavo {
namespace {

// The line as a test expects it: bytes, with the pauses at the byte index that follows them.
struct Wire {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, uint32_t>> pauses;

  void pair(uint8_t code) { testing::addPair(bytes, code); }
  void pause(uint32_t us) { pauses.emplace_back(bytes.size(), us); }
  void block(const Bank& bank, size_t offset) { testing::addBlock(bytes, &bank[offset]); }
};

constexpr CursorPos kBoxCursor{5, 79};  // progress row 4

// The download as a run makes it: the sequence, drawn on the screen, then the
// drain of its closing pairs.
LinkResult download(HostServices& host, EmulatorLink& link, const DownloadJob& job,
                    ProgressState& progress) {
  ProgressLine shown(host, kBoxCursor, progress);
  const LinkResult sent = sendImage(link, job, shown);
  return sent == LinkResult::Ok ? link.line().finishSending() : sent;
}

struct DownloadFixture {
  MemoryHost host;
  SettingsRecord current;
  testing::RecordingPorts ports{0x2F8};
  SerialLine line{ports, host, current};
  EmulatorLink link{line};
  std::unique_ptr<LoadBuffer> buffer = std::make_unique<LoadBuffer>();
  ProgressState progress;
  std::vector<std::pair<size_t, uint32_t>> pauses;

  DownloadFixture() {
    current.port = kCom2;
    host.onWait = [this](uint32_t us) { pauses.emplace_back(ports.sent.size(), us); };
  }
  // An image of `size` bytes behind zero fill, as the load leaves it.
  void image(uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
      buffer->bank[i / 65536][i % 65536] = static_cast<uint8_t>(1 + i % 251 + i / 65536);
    }
  }
  LinkResult run(EpromType type, uint32_t size, bool mirror) {
    image(size);
    line.initLine();
    const DownloadJob job{type, mirror, ImageExtent{size, size - 1}, *buffer};
    return download(host, link, job, progress);
  }
  std::string progressRow() const { return host.screen.rowText(kBoxCursor.row - 1); }
};

struct Case {
  EpromType type;
  uint32_t size;
  bool mirror;
  size_t lineBytes;
  int ticks;
};

// The expected line for a case, built from the protocol's rules.
Wire expectedWire(const Case& c, const LoadBuffer& buffer) {
  static const uint8_t kSizeCode[] = {0, 0x7E, 0x7C, 0x78, 0x70, 0x60, 0x40};
  Wire w;
  w.pair(0x02);
  w.pause(196608);
  w.pair(0x03);
  auto blocksOf = [](uint32_t n) {
    return ((n & 0xFFFF) == 0 ? 65536u : (n & 0xFFFF)) / 1024 + ((n & 0x3FF) != 0);
  };
  if (c.type == 7) {
    w.pair(0x06);
    w.pause(65536);
    w.pair(0x40);
    w.pause(65536);
    if (c.size < 65536) {
      for (unsigned k = 0; k < blocksOf(c.size); ++k) w.block(buffer.bank[0], 1024 * k);
    } else {
      for (unsigned k = 0; k < 64; ++k) w.block(buffer.bank[0], 1024 * k);
      w.pair(0x07);
      w.pause(65536);
      for (unsigned k = 0; k < blocksOf(c.size); ++k) w.block(buffer.bank[1], 1024 * k);
    }
  } else if (c.mirror) {
    w.pair(0x07);
    const unsigned perPass = 2u << (c.type - 1);
    for (unsigned pass = 0; pass < 64 / perPass; ++pass) {
      for (unsigned k = 0; k < perPass; ++k) w.block(buffer.bank[0], 1024 * k);
    }
  } else {
    w.pair(0x07);
    w.pair(kSizeCode[c.type]);
    w.pause(65536);
    for (unsigned k = 0; k < blocksOf(c.size); ++k) w.block(buffer.bank[0], 1024 * k);
  }
  w.pair(0x04);
  w.pair(0x05);
  return w;
}

TEST(DownloadImage, SequencesBytesPausesAndTicks) {
  const Case cases[] = {
      {1, 2048, false, 2072, 2},
      {1, 1, false, 1042, 1},
      {2, 1024, false, 1042, 1},
      {2, 1025, false, 2072, 2},
      {2, 2049, false, 3102, 3},
      {5, 20000, false, 20612, 20},
      {6, 65536, false, 65932, 64},
      {7, 1000, false, 1042, 0},
      {7, 2048, false, 2072, 1},
      {7, 40000, false, 41212, 20},
      {7, 65536, false, 131854, 64},
      {7, 65537, false, 66964, 32},
      {7, 100000, false, 100954, 49},
      {7, 131072, false, 131854, 64},
      {1, 1000, true, 65930, 64},
      {5, 20000, true, 65930, 64},
      {6, 100, true, 65930, 64},
      {7, 100000, true, 100954, 49},  // mirror mode means nothing for the 128 KB type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.size) + " bytes" +
                 (c.mirror ? ", mirror" : ""));
    DownloadFixture f;
    ASSERT_EQ(f.run(c.type, c.size, c.mirror), LinkResult::Ok);
    const Wire expected = expectedWire(c, *f.buffer);
    EXPECT_EQ(f.ports.sent.size(), c.lineBytes);
    EXPECT_TRUE(f.ports.sent == expected.bytes) << "the bytes on the line differ";
    EXPECT_EQ(f.pauses, expected.pauses);
    // Each pause starts once the bytes before it have left, and the download
    // ends once its last byte has.
    std::vector<size_t> drains;
    for (const auto& [at, us] : expected.pauses) drains.push_back(at);
    drains.push_back(c.lineBytes);
    EXPECT_EQ(f.ports.drainedAt, drains);
    // Ticks from column 2, over the scale.
    const std::string row = f.progressRow();
    EXPECT_EQ(row.find_first_not_of('\xDB', 2), static_cast<size_t>(2 + c.ticks));
    EXPECT_EQ(f.progress.progressCursor.column, 2 + c.ticks);
    EXPECT_EQ(f.host.screen.cursor(), kBoxCursor);
  }
}

TEST(DownloadImage, MirrorScaleAndTheEmulatorGetsTheCapacityOverAndOver) {
  DownloadFixture f;
  ASSERT_EQ(f.run(1, 1000, true), LinkResult::Ok);
  EXPECT_EQ(f.progressRow().substr(0, 67), "  " + std::string(64, '\xDB') + " ");
  // The block of every pass carries image bytes 0 to 999, then fill.
  const size_t secondPass = 6 + 2 * 1030;
  EXPECT_EQ(f.ports.sent[secondPass], 0x09);
  EXPECT_EQ(f.ports.sent[secondPass + 2], f.buffer->bank[0][0]);
}

TEST(DownloadImage, FirstPairRefusedSendsNothingAndDrawsNothing) {
  MemoryHost host;
  SettingsRecord none;
  testing::RecordingPorts ports{0};
  SerialLine line{ports, host, none};
  EmulatorLink link{line};
  auto buffer = std::make_unique<LoadBuffer>();
  ProgressState progress;
  const DownloadJob job{5, false, ImageExtent{100, 99}, *buffer};
  EXPECT_EQ(download(host, link, job, progress), LinkResult::InvalidPort);
  EXPECT_TRUE(ports.accesses.empty());
  EXPECT_TRUE(host.waits.empty());
  EXPECT_TRUE(host.transcript().empty());
}

TEST(DownloadImage, StopsAtOnceWhenTheLineIsLostOrASignalComes) {
  for (PortStatus status : {PortStatus::LineLost, PortStatus::Interrupted}) {
    DownloadFixture f;
    // The device fails in the middle of the third block.
    f.ports.onByte = [&](size_t sent) {
      if (sent == 12 + 2 * 1030 + 500) f.ports.statusToReport = status;
    };
    const LinkResult result = f.run(5, 20000, false);
    EXPECT_EQ(result,
              status == PortStatus::LineLost ? LinkResult::LineLost : LinkResult::Interrupted);
    EXPECT_EQ(f.ports.sent.size(), 8u + 3 * 1030);  // the block in flight ends, no more
    EXPECT_EQ(f.host.screen.cursor(), kBoxCursor);
  }
}

TEST(BlockCount, ZeroCountsAs64K) {
  EXPECT_EQ(blockCount(0), 64u);
  EXPECT_EQ(blockCount(1), 1u);
  EXPECT_EQ(blockCount(1024), 1u);
  EXPECT_EQ(blockCount(1025), 2u);
  EXPECT_EQ(blockCount(64512), 63u);
  EXPECT_EQ(blockCount(64513), 64u);
  EXPECT_EQ(blockCount(65535), 64u);
}

// A download is done once its closing pairs have left the line: the
// sequence drains after the last byte, and a line lost or a signal in that
// drain is the download's outcome, so tavo.set is not written for it.
TEST(DownloadImage, IsDoneOnlyWhenTheLastPairHasLeftTheLine) {
  const std::pair<PortStatus, LinkResult> cases[] = {
      {PortStatus::Ok, LinkResult::Ok},
      {PortStatus::LineLost, LinkResult::LineLost},
      {PortStatus::Interrupted, LinkResult::Interrupted},
  };
  for (const auto& [after, expected] : cases) {
    MemoryHost host;
    SettingsRecord current;
    current.port = kCom2;
    testing::RecordingPorts ports{0x2F8};
    ports.statusAfterDrain = after;
    ports.statusAfterBytes = 2072;  // in the drain after the last pair, not before a pause
    SerialLine line{ports, host, current};
    EmulatorLink link{line};
    auto buffer = std::make_unique<LoadBuffer>();
    ProgressState progress;
    line.initLine();
    const DownloadJob job{1, false, ImageExtent{2048, 2047}, *buffer};
    EXPECT_EQ(download(host, link, job, progress), expected);
    EXPECT_EQ(ports.drainedAt.back(), 2072u);
    EXPECT_EQ(ports.sent.size(), 2072u);
  }
}

}  // namespace
}  // namespace tavo
