/*
 * Tests sizing an EPROM image and loading it into a banked buffer, against an in-memory host
 * instead of real files. A test puts bytes and faults into the host, builds a settings record
 * naming the image, then calls sizeImage, loadImage or both. Sizing fills an ImageExtent that
 * loading takes as input, so a test can hand loading a length the file no longer has. Results are
 * read back from the buffer, the screen transcript, the host's notes and the count of open
 * handles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_file.h"
#include "support/memory_host.h"

namespace tavo {
namespace {

// The characters are copied without a terminator and nameLength carries the length, so a name must
// fit both fileName and a uint8_t.
SettingsRecord imageNamed(std::string_view name, EpromType type) {
  SettingsRecord r;
  std::copy(name.begin(), name.end(), r.fileName.begin());
  r.nameLength = static_cast<uint8_t>(name.size());
  r.epromType = type;
  return r;
}

// Bytes that tell their own offset apart from fill.
std::vector<uint8_t> patterned(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The remainder is 0 to 254, so adding 1 keeps zero out and no image byte can pass for zero
  // fill. The i / 251 term shifts the pattern as it repeats: byte 0 is 1 but byte 32768 is 7, so a
  // chunk stored at the wrong place shows up.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(1 + (i * 7 + i / 251) % 255);
  return bytes;
}

// Every row gets a closing bar, so one message reads "text|" and an untouched screen gives an
// empty string.
std::string screenText(const MemoryHost& host) {
  std::string text;
  for (const auto& row : host.transcript()) text += row + "|";
  return text;
}

TEST(CheckLength, CapacityPassesOneByteMoreFails) {
  // Indexed by type. Types start at 1, so entry 0 only pads the table.
  const uint32_t capacity[] = {0, 2048, 4096, 8192, 16384, 32768, 65536, 131072};
  for (EpromType type = 1; type <= 7; ++type) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(checkLength(1, type));
    EXPECT_TRUE(checkLength(capacity[type], type));
    EXPECT_FALSE(checkLength(capacity[type] + 1, type));
    EXPECT_FALSE(checkLength(131073, type));
    // The largest 32-bit length must fail too; arithmetic that wrapped or went signed could let it
    // through.
    EXPECT_FALSE(checkLength(0xFFFFFFFF, type));
    EXPECT_EQ(epromCapacity(type), capacity[type]);
  }
  // 65537 cut to 16 bits would be 1 and would wrongly fit type 6, so this pins the comparison to
  // the full width. The same length is valid for type 7, which holds 131072.
  EXPECT_FALSE(checkLength(65537, 6));
  EXPECT_TRUE(checkLength(65537, 7));
  for (EpromType bad : {0, 8, 255}) EXPECT_FALSE(checkLength(1, static_cast<EpromType>(bad)));
}

TEST(SizeImage, SizesAndClosesTheFile) {
  MemoryHost host;
  host.files["ROM27.bin"].bytes.resize(20000);
  ImageExtent extent;
  ASSERT_TRUE(sizeImage(host, imageNamed("ROM27.bin", 5), extent));
  EXPECT_EQ(extent.imageSize, 20000u);
  // The last offset is the size less one, here 20000 - 1.
  EXPECT_EQ(extent.imageLastOffset, 19999u);
  EXPECT_EQ(host.openHandles(), 0);
  EXPECT_TRUE(host.transcript().empty());
}

TEST(SizeImage, FailuresPrintTheirMessagesAndLeaveSizeZero) {
  struct Case {
    const char* what;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", "Error reading binary file: file does not exist|"},
      {"refused", "Error reading binary file: file does not exist|"},
      {"seek", "Error reading file|"},  // after a line break
      {"empty", ""},
      {"no name", "Error reading binary file: file does not exist|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryHost host;
    std::string what = c.what;
    if (what != "missing") host.files["ROM.bin"].bytes.resize(what == "empty" ? 0 : 100);
    if (what == "refused") host.faults.refuseOpen.insert("ROM.bin");
    if (what == "seek") host.faults.failSeek.insert("ROM.bin");
    // Starts at nonzero values, so a size of 0 afterwards proves that sizeImage wrote it, even on
    // failure.
    ImageExtent extent{123, 122};
    // Starts non-empty, so the empty-file case also proves that the output is cleared when nothing
    // is printed.
    std::string_view printed = "x";
    const bool ok = sizeImage(host, what == "no name" ? SettingsRecord{} : imageNamed("ROM.bin", 1),
                              extent, &printed);
    // An empty file counts as a success: size 0, no message. The other cases return false.
    EXPECT_EQ(ok, what == "empty");
    EXPECT_EQ(extent.imageSize, 0u);
    EXPECT_EQ(screenText(host), c.expected);
    EXPECT_EQ(printed.empty(), c.expected.empty());
    EXPECT_EQ(host.openHandles(), 0);
  }
}

// The screen says "file does not exist" whatever the reason; one note on
// standard error names the file looked up and what was wrong with it.
TEST(SizeImage, ARefusedOpenIsNamedInOneNote) {
  struct Case {
    const char* what;
    std::optional<FileResult> refusal;  // the host's answer to the open
    std::vector<const char*> noted;     // each in the one note
  };
  const Case cases[] = {
      {"missing", std::nullopt, {"\"NOPE.bin\"", "not found", "case ignored"}},
      {"no read permission",
       FileResult::Unreadable,
       {"\"NOPE.bin\"", "cannot be opened for reading", "no read permission"}},
      {"no name", std::nullopt, {"no image file named", "tavo.set"}},
      {"a device's name",
       std::nullopt,
       {"\"COM1.bin\"", "is not opened", "a device", "CON, PRN, AUX, NUL, COM1 to COM9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryHost host;
    const std::string what = c.what;
    // Stored under a different case than the record asks for, so the lookup must match without
    // regard to case before the refusal can apply. The fault is keyed by the stored spelling.
    if (c.refusal) host.files["nope.BIN"].bytes.resize(100);
    if (c.refusal) host.faults.refuseAs["nope.BIN"] = *c.refusal;
    // The file does exist here, so the note must come from the name itself and not from a failed
    // lookup.
    if (what == "a device's name") host.files["COM1.bin"].bytes.resize(100);
    const SettingsRecord named = what == "no name"           ? SettingsRecord{}
                                 : what == "a device's name" ? imageNamed("COM1.bin", 1)
                                                             : imageNamed("NOPE.bin", 1);
    ImageExtent extent;
    sizeImage(host, named, extent);
    EXPECT_EQ(screenText(host), "Error reading binary file: file does not exist|");
    // Must stop the test on a mismatch, because the loop below indexes notes[0].
    ASSERT_EQ(host.notes.size(), 1u);
    for (const char* word : c.noted) EXPECT_NE(host.notes[0].find(word), std::string::npos) << word;
  }
}

// Each reason the host can tell is named on its own, at the size and at the
// load alike; a refusal the host cannot explain gets no guessed reason. The
// screen keeps its one message.
TEST(SizeImage, EachReasonForARefusedOpenIsNamedOnItsOwn) {
  const std::string refused = "image file \"NOPE.bin\" cannot be opened for reading";
  struct Case {
    FileResult refusal;
    std::string note;
  };
  const Case cases[] = {
      {FileResult::Unreadable, refused + ": no read permission (chmod u+r, or ask its owner)"},
      {FileResult::Directory, refused + ": it is a directory"},
      {FileResult::NotOrdinary,
       refused + ": not an ordinary file (a device, a FIFO or a socket), never opened"},
      {FileResult::PathRefused,
       refused + ": a directory on its path may not be searched (no search permission)"},
      {FileResult::Refused, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    MemoryHost host;
    host.files["nope.BIN"].bytes.resize(100);
    host.faults.refuseAs["nope.BIN"] = c.refusal;
    const SettingsRecord current = imageNamed("NOPE.bin", 1);
    ImageExtent extent;
    EXPECT_FALSE(sizeImage(host, current, extent));
    EXPECT_EQ(screenText(host), "Error reading binary file: file does not exist|");
    EXPECT_EQ(host.notes, std::vector<std::string>{c.note});
    // Drops the note from sizing, so the next comparison sees only what loading adds.
    host.notes.clear();
    auto buffer = std::make_unique<LoadBuffer>();
    // Sizing has failed and left no usable extent, so one matching the 100-byte file is made by
    // hand to get as far as the open.
    EXPECT_FALSE(loadImage(host, current, ImageExtent{100, 99}, *buffer));
    EXPECT_EQ(host.notes, std::vector<std::string>{c.note});
  }
}

// The image is only read: one that may not be written (the DOS read-only
// attribute, another user's file) is sized and loaded all the same.
TEST(SizeImage, AnImageThatMayNotBeWrittenIsSizedAndLoaded) {
  MemoryHost host;
  host.files["ROM.bin"].bytes.assign(100, 0x5A);
  host.files["ROM.bin"].readOnly = true;
  const SettingsRecord current = imageNamed("ROM.bin", 1);
  ImageExtent extent;
  ASSERT_TRUE(sizeImage(host, current, extent));
  EXPECT_EQ(extent.imageSize, 100u);
  auto buffer = std::make_unique<LoadBuffer>();
  ASSERT_TRUE(loadImage(host, current, extent, *buffer));
  EXPECT_EQ(buffer->bank[0][99], 0x5A);
  // Byte 99 is the last of the image and byte 100 the first behind it, so this pair catches a load
  // that is one byte off.
  EXPECT_EQ(buffer->bank[0][100], 0x00);
  EXPECT_EQ(screenText(host), "");
  EXPECT_TRUE(host.notes.empty());
  EXPECT_EQ(host.openHandles(), 0);
}

TEST(SizeImage, HelpWithoutAnImageIsPointedToTheUsageText) {
  MemoryHost host;
  SettingsRecord help;
  // The record still has no file name, so the screen message is the usual one; only the note
  // changes with the command.
  help.command = kHelp;
  ImageExtent extent;
  sizeImage(host, help, extent);
  EXPECT_EQ(screenText(host), "Error reading binary file: file does not exist|");
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_NE(host.notes[0].find("tavo --help"), std::string::npos) << host.notes[0];
}

TEST(SizeImage, FindsAnImageCopiedFromADosDisk) {
  MemoryHost host;
  host.files["ROM27.BIN"].bytes.resize(10);
  ImageExtent extent;
  EXPECT_TRUE(sizeImage(host, imageNamed("ROM27.bin", 1), extent));
  EXPECT_EQ(extent.imageSize, 10u);
}

// Keeps its own copy of the image apart from the host's file, so a test can change the file and
// still compare against the original bytes.
struct LoadFixture {
  MemoryHost host;
  std::unique_ptr<LoadBuffer> buffer = std::make_unique<LoadBuffer>();
  std::vector<uint8_t> image;

  LoadFixture(size_t size) : image(patterned(size)) {
    host.files["ROM.bin"].bytes = image;
    for (auto& bank : buffer->bank) bank.fill(0xEE);  // what a region left alone shows
  }
  // sized is passed separately from the real file length so that the two can disagree. It must be
  // at least 1, or sized - 1 wraps around.
  bool load(EpromType type, uint32_t sized) {
    return loadImage(host, imageNamed("ROM.bin", type), ImageExtent{sized, sized - 1}, *buffer);
  }
  // Turns a flat image offset into a bank number and a place in that bank, so tests need not know
  // where banks meet.
  uint8_t at(size_t i) const { return buffer->bank[i / kBankBytes][i % kBankBytes]; }
};

TEST(LoadImage, FillsTheTypesRegionAndReadsTheImageInChunks) {
  struct Case {
    size_t size;
    EpromType type;
    size_t fillEnd;  // bytes 0 .. fillEnd-1 are image or zero, the rest untouched
  };
  // The fill end follows the type, not the image size: types 1 and 5 clear 32768 bytes, type 6
  // 65536 and type 7 131072. For {1000, 6, 65536}, bytes 0 to 999 are image, 1000 to 65535 zero,
  // and from 65536 on the fixture's 0xEE remains.
  const Case cases[] = {{1, 1, 32768},       {2048, 1, 32768},   {1, 5, 32768},
                        {32768, 5, 32768},   {1000, 6, 65536},   {65536, 6, 65536},
                        {32768, 7, 131072},  {65537, 7, 131072}, {98304, 7, 131072},
                        {100000, 7, 131072}, {131072, 7, 131072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, type " + std::to_string(c.type));
    LoadFixture f(c.size);
    ASSERT_TRUE(f.load(c.type, static_cast<uint32_t>(c.size)));
    EXPECT_EQ(f.host.openHandles(), 0);
    for (size_t i = 0; i < 131072; ++i) {
      const uint8_t expected = i < c.size ? f.image[i] : (i < c.fillEnd ? 0x00 : 0xEE);
      if (f.at(i) != expected) {
        ADD_FAILURE() << "byte " << i << " is " << int(f.at(i)) << ", not " << int(expected);
        // One report per case is enough; a misplaced chunk would otherwise print thousands of
        // lines.
        break;
      }
    }
  }
}

TEST(LoadImage, ChunksAreDecidedOnTheSizedLengthNotOnBytesRead) {
  // The file grew after sizing: only the chunks that the sized length asks for are read.
  LoadFixture grown(131072);
  ASSERT_TRUE(grown.load(7, 40000));
  EXPECT_EQ(grown.at(65535), grown.image[65535]);  // chunk 2 read: 40,000 >= 32,768
  EXPECT_EQ(grown.at(65536), 0x00);                // chunk 3 not read
  // The file shrank: the fill shows through, nothing overruns.
  LoadFixture shrunk(1000);
  // Reading fewer bytes than were sized is not an error: the load succeeds, with bytes 0 to 999
  // from the file and zero from 1000 on.
  ASSERT_TRUE(shrunk.load(7, 131072));
  EXPECT_EQ(shrunk.at(999), shrunk.image[999]);
  EXPECT_EQ(shrunk.at(1000), 0x00);
}

TEST(LoadImage, ImageThatGrowsBeyondTheBufferBetweenSizingAndLoadingIsCut) {
  LoadFixture f(131072);
  // The hook lengthens the file as it is opened, after the extent was fixed. resize keeps the
  // first 131072 bytes and adds 0x77 behind them, so the last buffer byte must still be the
  // original one.
  f.host.onOpen = [&](const std::string& name) { f.host.files[name].bytes.resize(400000, 0x77); };
  ASSERT_TRUE(f.load(7, 131072));
  EXPECT_EQ(f.at(131071), f.image[131071]);
}

TEST(LoadImage, OpenOrReadFailurePrintsTheReadMessageAndCloses) {
  for (bool openFails : {true, false}) {
    LoadFixture f(5000);
    (openFails ? f.host.faults.refuseOpen : f.host.faults.failRead).insert("ROM.bin");
    EXPECT_FALSE(f.load(3, 5000));
    EXPECT_EQ(screenText(f.host), "Error reading file|");
    // The transcript does not show the blank row, so the line break is checked on the screen
    // itself: row 0 stays 80 spaces.
    EXPECT_EQ(f.host.screen.rowText(0), std::string(80, ' '));  // the leading line break
    EXPECT_EQ(f.host.openHandles(), 0);
  }
}

}  // namespace
}  // namespace tavo
