/*
 * Feeds hand-built byte streams to an Emulator and checks the memory, target state, events and
 * errors that come out. The download builders put the image into a zero-filled 128 KB buffer, cut
 * it into 1 KB blocks and wrap these in command pairs: 0x02 puts the target in reset, 0x03 opens
 * the load, 0x04 ends it and 0x05 lets the target run. Tests pass a stream to receive(), and those
 * that end it call endOfStream() before they look at the results. An emulator keeps its state
 * between receive() calls, so independent cases each construct their own.
 */
#include "sim/emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/frames.h"

namespace tavo {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = Emulator::Event::Kind;

constexpr size_t kBank = 65'536;
// The data bytes of one block. On the line a block takes 1,030 bytes: its pair, then four packets
// of 256 data bytes and a sum.
constexpr size_t kBlock = 1'024;

using testing::addBlock;
using testing::addPair;

// Image bytes that differ from block to block, so that a block written at the
// wrong address shows.
Bytes makeImage(size_t size) {
  Bytes image(size);
  // i * 7 alone repeats every 256 bytes and would make all blocks alike. The second term adds 13
  // per block, so blocks begin 1, 14, 27 and so on; 13 is odd, so the 128 blocks of the largest
  // image all differ even after the cast to a byte.
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 1024 * 13 + 1);
  return image;
}

// The 128 KB load buffer: the image, then fill bytes 0x00.
Bytes loadBuffer(const Bytes& image) {
  // The image must not exceed 128 KB, or the copy runs past the end of the buffer. The fill is
  // 0x00 and erased memory is 0xFF, so a test can tell fill that was sent from memory that was not
  // written.
  Bytes buffer(2 * kBank, 0x00);
  std::copy(image.begin(), image.end(), buffer.begin());
  return buffer;
}

// Blocks needed for the last bank that the image reaches, the final one rounded up: 40,000 bytes
// give 40, and 100,000 leave 34,464 in bank 1 and give 34. An exact multiple of 64 KB has
// remainder 0 and counts as a full bank of 64 blocks.
size_t blockCount(size_t size) {
  size_t n = size % kBank;
  if (n == 0) n = kBank;
  return (n + kBlock - 1) / kBlock;
}

// For images of up to 64 KB: blockCount() looks only at the remainder beyond a full bank, so a
// larger image would be sent in part.
Bytes normalDownload(uint8_t sizeCode, const Bytes& image) {
  const Bytes buffer = loadBuffer(image);
  Bytes s;
  for (uint8_t code : {0x02, 0x03, 0x07}) addPair(s, code);
  addPair(s, sizeCode);
  for (size_t k = 0; k < blockCount(image.size()); ++k) addBlock(s, &buffer[k * kBlock]);
  addPair(s, 0x04);
  addPair(s, 0x05);
  return s;
}

// Sends no size code; the copies come from repeating the first capacityKb blocks until 64 have
// gone out. A capacity of 2 gives 32 passes of 2 blocks. The capacity must divide 64, or the
// integer division leaves the bank short.
Bytes mirrorDownload(size_t capacityKb, const Bytes& image) {
  const Bytes buffer = loadBuffer(image);
  Bytes s;
  for (uint8_t code : {0x02, 0x03, 0x07}) addPair(s, code);
  for (size_t pass = 0; pass < 64 / capacityKb; ++pass) {
    for (size_t k = 0; k < capacityKb; ++k) addBlock(s, &buffer[k * kBlock]);
  }
  addPair(s, 0x04);
  addPair(s, 0x05);
  return s;
}

Bytes twoBankDownload(const Bytes& image) {
  const Bytes buffer = loadBuffer(image);
  Bytes s;
  for (uint8_t code : {0x02, 0x03, 0x06, 0x40}) addPair(s, code);
  // An image of exactly 64 KB takes the other branch: 64 blocks, 0x07, then 64 more blocks of fill
  // for bank 1. Below that size no 0x07 is sent and bank 1 is left alone.
  if (image.size() < kBank) {
    for (size_t k = 0; k < blockCount(image.size()); ++k) addBlock(s, &buffer[k * kBlock]);
  } else {
    for (size_t k = 0; k < 64; ++k) addBlock(s, &buffer[k * kBlock]);
    addPair(s, 0x07);
    for (size_t k = 0; k < blockCount(image.size()); ++k) addBlock(s, &buffer[kBank + k * kBlock]);
  }
  addPair(s, 0x04);
  addPair(s, 0x05);
  return s;
}

bool allBytes(std::span<const uint8_t> bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

std::vector<uint32_t> blockAddresses(const Emulator& e) {
  std::vector<uint32_t> addresses;
  for (const auto& event : e.events()) {
    // Blocks dropped for a bad sum are in the events too, with written false, so they are left out
    // here. Order and repeats are kept, which lets a wrap show as a second 0.
    if (event.kind == Kind::Block && event.written) addresses.push_back(*event.address);
  }
  return addresses;
}

std::string errorTexts(const Emulator& e) {
  std::string text;
  for (const auto& error : e.errors())
    text += std::to_string(error.index) + ": " + error.text + "\n";
  return text;
}

TEST(Emulator, PowersUpErasedWithTheTargetRunning) {
  Emulator e;
  EXPECT_TRUE(allBytes(e.memory(), 0xFF));
  EXPECT_EQ(e.memory().size(), 131'072u);
  EXPECT_EQ(e.target(), Emulator::Target::Running);
  EXPECT_FALSE(e.loading());
}

TEST(Emulator, StandAloneCommandsDriveTheTarget) {
  struct Case {
    Bytes stream;
    Emulator::Target target;
  };
  // The target runs from power-up, so 0x01 and 0x05 are also sent after 0x02, where they have to
  // bring it out of reset.
  const Case cases[] = {
      {{0x02, 0xFD}, Emulator::Target::Reset},
      {{0x02, 0xFD, 0x05, 0xFA}, Emulator::Target::Running},
      {{0x02, 0xFD, 0x01, 0xFE}, Emulator::Target::Running},  // a pulse ends running
      {{0x01, 0xFE}, Emulator::Target::Running},
  };
  for (const Case& c : cases) {
    Emulator e;
    e.receive(c.stream);
    e.endOfStream();
    EXPECT_EQ(e.target(), c.target) << c.stream.size();
    EXPECT_TRUE(e.errors().empty()) << errorTexts(e);
  }
}

TEST(Emulator, ClearErasesMemoryAfterALoad) {
  Emulator e;
  e.receive(normalDownload(0x7E, makeImage(2048)));
  // Without this check the test would also pass if the load had written nothing.
  ASSERT_FALSE(allBytes(e.memory(), 0xFF));
  e.receive(Bytes{0x08, 0xF7});
  EXPECT_TRUE(allBytes(e.memory(), 0xFF));
  ASSERT_FALSE(e.events().empty());
  EXPECT_EQ(e.events().back().code, 0x08);
}

TEST(Emulator, NormalDownloadOfA2716) {
  const Bytes image = makeImage(2048);
  Emulator e;
  e.receive(normalDownload(0x7E, image));
  e.endOfStream();

  EXPECT_TRUE(e.errors().empty()) << errorTexts(e);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), e.memory().begin()));
  EXPECT_TRUE(allBytes(e.memory().subspan(2048), 0xFF));
  EXPECT_EQ(e.epromSize(), 2048u);
  EXPECT_FALSE(e.loading());
  EXPECT_EQ(e.target(), Emulator::Target::Running);

  // Frames in order, each at the stream index of its first byte: 2,072 bytes.
  struct Expected {
    Kind kind;
    uint64_t index;
    uint8_t code;
  };
  // Each index is the one before plus the frame's length: 2 for a pair, 1,030 for a block. So 8 +
  // 1,030 = 1038, and 1038 + 1,030 = 2068.
  const Expected expected[] = {{Kind::Pair, 0, 0x02},    {Kind::Pair, 2, 0x03},
                               {Kind::Pair, 4, 0x07},    {Kind::Pair, 6, 0x7E},
                               {Kind::Block, 8, 0x09},   {Kind::Block, 1038, 0x09},
                               {Kind::Pair, 2068, 0x04}, {Kind::Pair, 2070, 0x05}};
  ASSERT_EQ(e.events().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(e.events()[i].kind, expected[i].kind) << i;
    EXPECT_EQ(e.events()[i].index, expected[i].index) << i;
    EXPECT_EQ(e.events()[i].code, expected[i].code) << i;
  }
  EXPECT_EQ(blockAddresses(e), (std::vector<uint32_t>{0, 1024}));
  EXPECT_EQ(e.bytesReceived(), 2072u);
}

// One block more than the EPROM holds: the load address wraps to 0.
TEST(Emulator, LoadAddressWrapsWithinEachEpromSize) {
  const struct {
    uint8_t code;
    uint32_t kb;
  } sizes[] = {{0x7E, 2}, {0x7C, 4}, {0x78, 8}, {0x70, 16}, {0x60, 32}, {0x40, 64}};
  for (const auto& size : sizes) {
    Bytes s;
    for (uint8_t code : {0x02, 0x03, 0x07}) addPair(s, code);
    addPair(s, size.code);
    Bytes data(kBlock);
    for (uint32_t k = 0; k <= size.kb; ++k) {
      // Each block is filled with its own number, counted from 1. For 2 KB the blocks hold 1, 2
      // and 3: the third overwrites address 0, byte 2047 keeps 2, and byte 2048 is still 0xFF
      // because the load never left the EPROM's size.
      std::fill(data.begin(), data.end(), static_cast<uint8_t>(k + 1));
      addBlock(s, data.data());
    }
    Emulator e;
    e.receive(s);
    EXPECT_EQ(e.epromSize(), size.kb * 1024) << int(size.code);
    const auto addresses = blockAddresses(e);
    ASSERT_EQ(addresses.size(), size.kb + 1);
    EXPECT_EQ(addresses.back(), 0u) << int(size.code);
    EXPECT_EQ(e.memory()[0], static_cast<uint8_t>(size.kb + 1)) << int(size.code);
    EXPECT_EQ(e.memory()[size.kb * 1024 - 1], static_cast<uint8_t>(size.kb)) << int(size.code);
    EXPECT_EQ(e.memory()[size.kb * 1024], 0xFF) << int(size.code);
  }
}

TEST(Emulator, MirrorModeFillsTheFirst64KbWithCopies) {
  const Bytes image = makeImage(1000);
  Emulator e;
  // The 1,000-byte image is shorter than the 2 KB capacity, so each copy is the image plus 1,048
  // fill bytes.
  e.receive(mirrorDownload(2, image));
  e.endOfStream();

  EXPECT_TRUE(e.errors().empty()) << errorTexts(e);
  const Bytes buffer = loadBuffer(image);
  for (size_t copy = 0; copy < 32; ++copy) {
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2048, e.memory().begin() + copy * 2048))
        << "copy " << copy;
  }
  EXPECT_TRUE(allBytes(e.memory().subspan(kBank), 0xFF));
  EXPECT_EQ(blockAddresses(e).back(), 63u * 1024);
}

// At 64 KB there is a single pass, so the two streams differ only in the 0x40 size pair that the
// mirror download lacks.
TEST(Emulator, MirrorModeOfA27512EqualsItsNormalDownload) {
  const Bytes image = makeImage(65'536);
  Emulator mirror;
  mirror.receive(mirrorDownload(64, image));
  Emulator normal;
  normal.receive(normalDownload(0x40, image));
  EXPECT_TRUE(mirror.errors().empty()) << errorTexts(mirror);
  EXPECT_TRUE(std::equal(mirror.memory().begin(), mirror.memory().end(), normal.memory().begin()));
}

TEST(Emulator, TwoBankDownloads) {
  for (size_t size : {40'000u, 65'536u, 100'000u, 131'072u}) {
    const Bytes image = makeImage(size);
    Emulator e;
    e.receive(twoBankDownload(image));
    e.endOfStream();
    EXPECT_TRUE(e.errors().empty()) << size << "\n" << errorTexts(e);
    EXPECT_EQ(e.epromSize(), 131'072u);
    EXPECT_FALSE(e.loading());

    // The image, the fill of its last block (and a 65,536-byte image's whole
    // bank 1), then erased memory.
    const size_t sent =
        size < kBank ? blockCount(size) * kBlock : kBank + blockCount(size) * kBlock;
    const Bytes buffer = loadBuffer(image);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + sent, e.memory().begin())) << size;
    // For 65,536 and 131,072 bytes both banks are sent whole; the span is then empty and
    // allBytes() is true for it.
    EXPECT_TRUE(allBytes(e.memory().subspan(sent), 0xFF)) << size;
  }
}

TEST(Emulator, NextBankMovesTheLoadToBank1) {
  Bytes s;
  for (uint8_t code : {0x02, 0x03, 0x06, 0x40}) addPair(s, code);
  const Bytes data(kBlock, 0x5A);
  addBlock(s, data.data());
  // Comes after a single block, so the jump to 65,536 must not depend on bank 0 being full.
  addPair(s, 0x07);
  addBlock(s, data.data());
  Emulator e;
  e.receive(s);
  EXPECT_EQ(blockAddresses(e), (std::vector<uint32_t>{0, 65'536}));
  EXPECT_EQ(e.memory()[1024], 0xFF);
  EXPECT_EQ(e.memory()[65'536], 0x5A);
}

// Each bad stream is followed by a good pair, which must still decode.
TEST(Emulator, ProtocolErrorsAreRecordedAndDecodingGoesOn) {
  Bytes badSum;
  addPair(badSum, 0x03);
  addBlock(badSum, Bytes(kBlock, 0x11).data());
  // Two bytes of the 0x03 pair, two of the block's pair, 257 of packet 1 and 256 data bytes of
  // packet 2 make 517, the index the error must carry. The data sum to 256 * 0x11 = 0x1100, whose
  // low byte is 0x00, so the flipped bit sends 0x01.
  badSum[2 + 2 + 257 + 256] ^= 0x01;  // the sum of packet 2

  Bytes outsideLoad;
  addBlock(outsideLoad, Bytes(kBlock, 0x22).data());

  struct Case {
    const char* name;
    Bytes stream;
    uint64_t index;
    const char* text;
  };
  // A bad complement is reported at the complement's index, 1, but its skipped count starts at the
  // code byte before it, hence 2. The other faulty pairs are reported at their code byte.
  const Case cases[] = {
      {"bad complement",
       {0x05, 0x00},
       1,
       "bad complement: 0x05 followed by 0x00; 2 bytes skipped before the next valid pair"},
      {"bad sum", badSum, 517,
       "bad sum in packet 2 of the block at 2: 0x01 sent, the data sum to 0x00"},
      {"unknown code", {0x0A, 0xF5}, 0, "unknown code 0x0A"},
      {"unknown code 0x00", {0x00, 0xFF}, 0, "unknown code 0x00"},
      {"block outside a load", outsideLoad, 0, "block outside a load"},
      {"end outside a load", {0x04, 0xFB}, 0, "code 0x04 outside a load"},
      {"next bank outside a load", {0x07, 0xF8}, 0, "code 0x07 outside a load"},
      {"size code outside a load", {0x7E, 0x81}, 0, "code 0x7E outside a load"},
      {"size code in two-bank mode",
       {0x03, 0xFC, 0x06, 0xF9, 0x7E, 0x81},
       4,
       "size code 0x7E in two-bank mode"},
  };
  for (const Case& c : cases) {
    Emulator e;
    e.receive(c.stream);
    // The good pair arrives in a second call, so a skip begun in the first must carry over. It
    // also ends that skip, which is when the number of bytes skipped is known.
    e.receive(Bytes{0x02, 0xFD});
    e.endOfStream();
    ASSERT_EQ(e.errors().size(), 1u) << c.name << "\n" << errorTexts(e);
    EXPECT_EQ(e.errors()[0].index, c.index) << c.name;
    EXPECT_EQ(e.errors()[0].text, c.text) << c.name;
    ASSERT_FALSE(e.events().empty()) << c.name;
    EXPECT_EQ(e.events().back().code, 0x02) << c.name;
    EXPECT_EQ(e.target(), Emulator::Target::Reset) << c.name;
    EXPECT_TRUE(allBytes(e.memory(), 0xFF)) << c.name;
  }
}

TEST(Emulator, FramesCutShortAtTheEnd) {
  Bytes cutBlock;
  addPair(cutBlock, 0x03);
  addPair(cutBlock, 0x09);
  // With the block's own pair this makes 102 bytes of the block; the 0x03 pair before it is not
  // counted, and the error's index of 2 is where the block starts.
  cutBlock.insert(cutBlock.end(), 100, 0x00);

  struct Case {
    const char* name;
    Bytes stream;
    uint64_t index;
    const char* text;
  };
  const Case cases[] = {
      {"code alone", {0x02}, 0, "frame cut short: code 0x02 without its complement"},
      {"block", cutBlock, 2, "frame cut short: the block ends after 102 of 1030 bytes"},
      {"hunting",
       {0x02, 0x00, 0x11},
       1,
       "bad complement: 0x02 followed by 0x00; 3 bytes skipped to the end of the stream"},
  };
  for (const Case& c : cases) {
    Emulator e;
    e.receive(c.stream);
    e.endOfStream();
    ASSERT_EQ(e.errors().size(), 1u) << c.name << "\n" << errorTexts(e);
    EXPECT_EQ(e.errors()[0].index, c.index) << c.name;
    EXPECT_EQ(e.errors()[0].text, c.text) << c.name;
  }
}

// A block whose pair is broken must not be read as a run of commands: its
// bytes are skipped as one stretch until the next valid pair.
TEST(Emulator, BrokenBlockPairIsSkippedAsOneError) {
  Bytes s;
  addPair(s, 0x03);
  s.push_back(0x09);
  s.push_back(0x00);
  // With 0x09 and 0x00 this makes up the 1,030 bytes of a block. A zero followed by a zero, or by
  // the closing 0x04, is no valid pair, so the skip runs on to the 0x04 pair, which then ends the
  // load.
  s.insert(s.end(), 1028, 0x00);
  addPair(s, 0x04);
  Emulator e;
  e.receive(s);
  e.endOfStream();
  ASSERT_EQ(e.errors().size(), 1u) << errorTexts(e);
  EXPECT_EQ(e.errors()[0].index, 3u);
  EXPECT_EQ(e.errors()[0].text,
            "bad complement: 0x09 followed by 0x00; 1030 bytes skipped before the next valid pair");
  EXPECT_FALSE(e.loading());
  EXPECT_TRUE(allBytes(e.memory(), 0xFF));
}

// The block with the bad sum is dropped, and the next one still lands at 1 KB.
TEST(Emulator, BadSumDropsTheBlockButTheLoadMovesOn) {
  Bytes s;
  addPair(s, 0x03);
  addBlock(s, Bytes(kBlock, 0x11).data());
  // Only the fourth packet is bad, yet the whole first 1 KB must stay erased: the data of the
  // three good packets are not written either.
  s.back() ^= 0xFF;  // the last packet's sum
  addBlock(s, Bytes(kBlock, 0x22).data());
  Emulator e;
  e.receive(s);
  EXPECT_EQ(e.errors().size(), 1u) << errorTexts(e);
  EXPECT_TRUE(allBytes(e.memory().subspan(0, kBlock), 0xFF));
  EXPECT_TRUE(allBytes(e.memory().subspan(kBlock, kBlock), 0x22));
  ASSERT_EQ(e.events().size(), 3u);
  EXPECT_FALSE(e.events()[1].written);
  EXPECT_EQ(e.events()[1].address, 0u);
  EXPECT_TRUE(e.events()[2].written);
}

TEST(Emulator, DsrWhileDtrAndRtsAreRaised) {
  Emulator e;
  EXPECT_TRUE(e.dsr(true, true));
  EXPECT_FALSE(e.dsr(true, false));
  EXPECT_FALSE(e.dsr(false, true));
  EXPECT_FALSE(e.dsr(false, false));
}

}  // namespace
}  // namespace tavo
