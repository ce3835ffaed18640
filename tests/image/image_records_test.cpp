// The record reader on its own (placement, refusals, pieces cut anywhere),
// then the image file with it: which files are records, what sizing and
// loading make of them, and how much of a file is held at once.
#include "image/image_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/image_file.h"
#include "image/records_text.h"
#include "support/memory_host.h"

namespace tavo {
namespace {

using testing::bytesOf;
using testing::counting;
using testing::intelBase;
using testing::intelData;
using testing::intelEnd;
using testing::intelLine;
using testing::recordFile;
using testing::sLine;

// Differs from both fills that a load leaves, 00h for raw images and FFh for records, so a byte
// nobody wrote can be told from a filled one.
constexpr uint8_t kUntouched = 0xEE;

// What one reading made: the EPROM's bytes (kUntouched where none was
// placed), the size and the refusal.
struct Reading {
  std::vector<uint8_t> memory;
  bool areRecords = false;
  std::optional<RecordRefusal> refusal;
  // Counts from byte 0 to the highest byte placed, gaps included: 16 data bytes at offset 10h make
  // a size of 20h, not 10h.
  uint32_t imageSize = 0;
};

// The file fed in pieces of `piece` bytes (all at once for 0).
Reading read(const std::string& text, uint32_t capacity, size_t piece = 0) {
  Reading out;
  out.memory.assign(capacity, kUntouched);
  // The reader takes its memory as two spans, cut at 64 KB. A capacity of 20000h gives two spans
  // of 10000h bytes; one of 2000h gives a first span of 2000h and an empty second one. Both lie
  // end to end in one vector, so the tests can compare the result by plain EPROM offset.
  const size_t first = std::min<size_t>(capacity, 65536);
  RecordReader reader(capacity, {std::span<uint8_t>(out.memory.data(), first),
                                 std::span<uint8_t>(out.memory.data() + first, capacity - first)});
  const std::vector<uint8_t> bytes = bytesOf(text);
  const size_t step = piece == 0 ? std::max<size_t>(bytes.size(), 1) : piece;
  // Holds what the last take returned. Once that is false the reader wants no more input, so the
  // loop ends and finish is not called.
  bool more = true;
  for (size_t at = 0; at < bytes.size() && more; at += step) {
    more =
        reader.take(std::span<const uint8_t>(bytes).subspan(at, std::min(step, bytes.size() - at)));
  }
  // Only the end of the input shows that an end record is missing, so the refusals for that depend
  // on this call.
  if (more) reader.finish();
  out.areRecords = reader.areRecords();
  out.refusal = reader.refusal();
  out.imageSize = reader.imageSize();
  return out;
}

// The offset is one within the EPROM, after the address has been reduced modulo the capacity, and
// the bytes must end within the capacity, since the copy below checks no bounds.
struct Placed {
  uint32_t offset;
  std::vector<uint8_t> bytes;
};

// The EPROM's bytes that `placed` describes, the rest untouched.
std::vector<uint8_t> expectedMemory(uint32_t capacity, const std::vector<Placed>& placed) {
  std::vector<uint8_t> memory(capacity, kUntouched);
  for (const Placed& p : placed)
    std::copy(p.bytes.begin(), p.bytes.end(), memory.begin() + p.offset);
  return memory;
}

// Gives the index of the first byte that differs, or the size of a if there is none. The vector b
// must be at least as long as a. Comparing this index rather than the vectors makes a failure
// print one offset instead of up to 128 KB of bytes.
size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

TEST(RecordReader, PlacesEachDataByteAtItsAddressModuloTheCapacity) {
  const auto a = counting(16, 0x10);
  // Long enough to cross a boundary when placed at FFF8h: 8 bytes fall before it and 24 after,
  // which is how the cases below split it.
  const auto b = counting(32, 0x80);
  struct Case {
    const char* what;
    uint32_t capacity;
    std::string file;
    std::vector<Placed> placed;
    uint32_t imageSize;
  };
  // Each expected offset is the full address modulo the capacity: E123h on 2000h bytes leaves
  // 0123h. For type 02 the base is shifted left by 4 bits, so 1000h gives 10000h, and the bytes
  // after 1FFFFh wrap back to 10000h. For type 04 it is shifted by 16, so 0001h also gives 10000h,
  // but there the address runs on to 20000h, which is byte 0 of a 128 KB EPROM.
  const Case cases[] = {
      {"a 2764 at E000h: E123h is byte 0123h",
       0x2000,
       recordFile({intelData(0xE000, a), intelData(0xE123, {0x5A}), intelEnd()}),
       {{0x0000, a}, {0x0123, {0x5A}}},
       0x124},
      {"records in any order, overlapping with the same values",
       0x2000,
       recordFile({intelData(0xFFF0, a), intelData(0xE000, {1, 2}),
                   intelData(0xFFF8, std::vector<uint8_t>(a.begin() + 8, a.end())), intelEnd()}),
       {{0x1FF0, a}, {0x0000, {1, 2}}},
       0x2000},
      {"a window that is not aligned: 1000h-2FFFh on a 2764",
       0x2000,
       recordFile({intelData(0x1FFF, {0x11, 0x22}), intelData(0x2FFF, {0x33}), intelEnd()}),
       {{0x1FFF, {0x11}}, {0x0000, {0x22}}, {0x0FFF, {0x33}}},
       0x2000},
      {"segment addressing (02): the offset wraps within its 64 KB",
       0x20000,
       recordFile({intelBase(0x02, 0x1000), intelData(0xFFF8, b), intelEnd()}),
       {{0x1FFF8, std::vector<uint8_t>(b.begin(), b.begin() + 8)},
        {0x10000, std::vector<uint8_t>(b.begin() + 8, b.end())}},
       0x20000},
      {"linear addressing (04): on across 64 KB, modulo the 27010's 128 KB",
       0x20000,
       recordFile({intelBase(0x04, 0x0001), intelData(0xFFF8, b), intelEnd()}),
       {{0x1FFF8, std::vector<uint8_t>(b.begin(), b.begin() + 8)},
        {0x00000, std::vector<uint8_t>(b.begin() + 8, b.end())}},
       0x20000},
      {"a linear base far up: 0800E000h on a 2764 is byte 0000h",
       0x2000,
       recordFile({intelBase(0x04, 0x0800), intelData(0xE000, a),
                   intelLine(0x05, 0, {0x08, 0x00, 0xE0, 0x00}), intelEnd()}),
       {{0x0000, a}},
       16},
      {"a start segment address (03) places nothing",
       0x800,
       recordFile({intelLine(0x03, 0, {0xF0, 0x00, 0x01, 0x00}), intelData(0xF800, a), intelEnd()}),
       {{0x0000, a}},
       16},
      {"S1 with a header, a count and S9",
       0x8000,
       recordFile({sLine('0', 0, bytesOf("monitor")), sLine('1', 0x8010, a),
                   sLine('1', 0xFFFF, {7}), sLine('5', 2, {}), sLine('9', 0x8000, {})}),
       {{0x0010, a}, {0x7FFF, {7}}},
       0x8000},
      {"S19 as srec_cat writes it without a start address: its count ends it",
       0x2000,
       recordFile({sLine('0', 0, bytesOf("fw")), sLine('1', 0xE000, a), sLine('5', 1, {})}),
       {{0x0000, a}},
       16},
      {"S2 and S8, 24-bit addresses",
       0x10000,
       recordFile({sLine('2', 0x12FFF8, b), sLine('8', 0x120000, {})}),
       {{0xFFF8, std::vector<uint8_t>(b.begin(), b.begin() + 8)},
        {0x0000, std::vector<uint8_t>(b.begin() + 8, b.end())}},
       0x10000},
      {"S3 with an S6 count and S7, 32-bit addresses",
       0x20000,
       recordFile({sLine('3', 0xFFFE0000, a), sLine('3', 0xFFFFFFF0, a), sLine('6', 2, {}),
                   sLine('7', 0xFFFE0000, {})}),
       {{0x00000, a}, {0x1FFF0, a}},
       0x20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> expected = expectedMemory(c.capacity, c.placed);
    // The result must not depend on where the input is cut. Zero feeds the file whole, one byte at
    // a time cuts at each position within a record, and seven does not keep step with the
    // two-digit bytes.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const Reading r = read(c.file, c.capacity, piece);
      EXPECT_TRUE(r.areRecords);
      // Ends the case at a refusal, as size and memory need not match then. The refusal is only
      // dereferenced for the message when the check fails, that is, when there is one.
      ASSERT_FALSE(r.refusal) << describeRefusal(*r.refusal);
      EXPECT_EQ(r.imageSize, c.imageSize);
      // With no difference the index equals the length, so that is the value to expect.
      EXPECT_EQ(firstDifference(r.memory, expected), expected.size());
    }
  }
}

// Line breaks as DOS, Unix and old Macintosh files have them, blank lines,
// trailing blanks, lower-case digits and the DOS end-of-file mark.
TEST(RecordReader, TakesTheLineBreaksAndBlanksThatEditorsAndToolsLeave) {
  const auto a = counting(16);
  // Lowers only A to F, by adding 32 to the character code (41h becomes 61h). The colon and the
  // decimal digits stay as they are, and the checksum still holds because the values do not
  // change.
  const std::string lower = [&] {
    std::string line = intelData(0x0010, a);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    return line;
  }();
  // Each entry describes the same 16 bytes at 0010h, so one expected memory serves for all. The
  // last two also show what may follow the end record: the 1Ah mark, and lines that are empty or
  // hold blanks.
  const std::string files[] = {
      recordFile({intelData(0x0010, a), intelEnd()}, "\r\n"),
      recordFile({intelData(0x0010, a), intelEnd()}, "\r"),
      std::string("\n\n") + intelData(0x0010, a) + "  \t\n\n" +
          intelEnd(),  // no break after the end
      recordFile({lower, intelEnd()}),
      recordFile({intelData(0x0010, a), intelEnd()}, "\r\n") + "\x1A",
      recordFile({intelData(0x0010, a), intelEnd(), "", "  "}),
  };
  const std::vector<uint8_t> expected = expectedMemory(0x800, {{0x10, a}});
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Pieces of three bytes make the reader carry its state over many cuts inside each record.
    const Reading r = read(file, 0x800, 3);
    ASSERT_FALSE(r.refusal) << describeRefusal(*r.refusal);
    EXPECT_EQ(r.imageSize, 0x20u);
    EXPECT_EQ(r.memory, expected);
  }
}

// Each refusal names the line, the address where the line has one, and the
// reason. `records` says whether the lines are records at all (a file whose
// name does not say so is raw bytes when they are not).
TEST(RecordReader, RefusesWhatCannotBeLoadedAndSaysWhereAndWhy) {
  const auto a = counting(16);
  std::string badSum = intelData(0xE120, a);
  // The last two characters are the checksum. The right one is 97h, since the other bytes sum to
  // 69h and an Intel HEX record must sum to 00h modulo 100h.
  badSum.replace(badSum.size() - 2, 2, "3F");
  std::string badSSum = sLine('1', 0x1234, {1, 2, 3});
  // An S-record's checksum is the ones' complement of the sum. Here 06h + 12h + 34h + 01h + 02h +
  // 03h is 52h, so ADh would be right and 00h is refused.
  badSSum.replace(badSSum.size() - 2, 2, "00");
  struct Case {
    const char* what;
    uint32_t capacity;
    std::string file;
    std::string note;
    bool records;
  };
  // Numbers in the notes count as a person would. Columns start at 1 with the colon, so the G of
  // ":10E0G0" is in column 6. The line cut to 39 characters holds 19 bytes: four for length,
  // address and type, and 15 of data; the "00" added behind them is read as the checksum. The flag
  // at the end of a case is true where the lines are well formed and only their order or their
  // addresses rule the file out.
  const Case cases[] = {
      {"a bad checksum", 0x2000, recordFile({intelData(0xE000, a), badSum, intelEnd()}),
       "line 2, address E120h: checksum 3Fh, the record sums to 69h (the checksum for that is "
       "97h)",
       false},
      {"a bad S-record checksum", 0x2000, recordFile({badSSum, sLine('9', 0, {})}),
       "line 1, address 1234h: checksum 00h, the record sums to 52h (the checksum for that is "
       "ADh)",
       false},
      {"raw bytes", 0x2000, "MZ\x90\x00\x03",
       "line 1: the line starts with \"M\", not with \":\" "
       "(Intel HEX) or \"S\" (S-record)",
       false},
      {"a control byte first", 0x2000, std::string("\0\x01", 2),
       "line 1: the line starts with byte 00h, not with \":\" (Intel HEX) or \"S\" (S-record)",
       false},
      {"a blank before the record", 0x2000, recordFile({std::string(" ") + intelEnd()}),
       "line 1: the line starts with a blank", false},
      {"no hex digit", 0x2000, recordFile({":10E0G0", intelEnd()}),
       "line 1: \"G\" in column 6 is no hex digit", false},
      {"an odd number of digits", 0x2000, recordFile({":00000001F", intelEnd()}),
       "line 1: an odd number of hex digits (9)", false},
      {"too short", 0x2000, recordFile({":0000", intelEnd()}),
       "line 1: the record holds 2 bytes; length, address, type and checksum take 5", false},
      {"a length that is not the line's", 0x2000,
       recordFile({intelData(0xE000, a).substr(0, 39) + "00", intelEnd()}),
       "line 1: the length byte 10h asks for 16 data bytes, the line holds 15", false},
      {"an end record with data", 0x2000, recordFile({intelData(0xE000, a), intelLine(1, 0, {1})}),
       "line 2, address 0000h: a record of type 01h (end of file) holds 0 bytes, this one 1",
       false},
      {"an unknown Intel type", 0x2000,
       recordFile({intelData(0xE000, a), intelLine(0x06, 0x1234, {}), intelEnd()}),
       "line 2, address 1234h: record type 06h, not one of 00h to 05h", false},
      {"the reserved S4", 0x2000, recordFile({"S4030000FC", sLine('9', 0, {})}),
       "line 1: record type S4, which no S-record file uses", false},
      {"no S-record type", 0x2000, recordFile({"SX030000FC"}),
       "line 1: record type \"SX\", not one of S0 to S9", false},
      {"an S-record count that is not the line's", 0x2000, recordFile({"S1050000FC"}),
       "line 1: the count byte 05h asks for 5 bytes, the line holds 3", false},
      {"no Intel end record", 0x2000, recordFile({intelData(0xE000, a), intelData(0xE010, a)}),
       "line 2: the file ends without the end record (type 01h)", false},
      {"no S-record end record", 0x2000, recordFile({sLine('1', 0xE000, a), ""}),
       "line 2: the file ends without an S7, S8 or S9 end record", false},
      {"blank lines only", 0x2000, "\n \n",
       "line 2: the file ends without a record: no line starts with \":\" or \"S\"", false},
      {"a record after the end", 0x2000,
       recordFile({intelData(0xE000, a), intelEnd(), intelData(0xE010, a)}),
       "line 3: a line after the end record, which stands on line 2", false},
      {"data after the last count, and no end", 0x2000,
       recordFile({sLine('1', 0xE000, a), sLine('5', 1, {}), sLine('1', 0xE010, a)}),
       "line 3: the file ends without an S7, S8 or S9 end record", false},
      {"a count and no data", 0x2000, recordFile({sLine('0', 0, {}), sLine('5', 0, {})}),
       "line 2: the count record comes before any data", true},
      {"an S5 count that is not the file's", 0x2000,
       recordFile({sLine('1', 0xE000, a), sLine('5', 2, {}), sLine('9', 0, {})}),
       "line 2: the count record says 2 data records, the lines before it hold 1", false},
      {"two formats", 0x2000, recordFile({intelData(0xE000, a), sLine('9', 0, {})}),
       "line 2: an S-record among Intel HEX records", false},
      {"a line longer than any record", 0x2000, std::string(700, 'S'),
       "line 1: the line is longer than any record (600 characters and more)", false},
      {"no data", 0x2000, recordFile({intelBase(0x04, 0), intelEnd()}),
       "line 2: the end record comes before any data", true},
      {"two values for one byte", 0x2000,
       recordFile({intelData(0xE000, a), intelData(0xE008, {0x5A}), intelEnd()}),
       "line 2, address E008h: the EPROM's byte 0008h is 5Ah here, but an earlier record gave "
       "it 39h",
       true},
      {"a stray record below the EPROM's window", 0x2000,
       recordFile({intelData(0xE000, a), intelData(0x0100, {0}), intelEnd()}),
       "line 2, address 0100h: with the data at E00Fh (line 1), the records span 0100h to E00Fh, "
       "more than one window of the EPROM's 8192 bytes",
       true},
      {"a record above the window", 0x800,
       recordFile({sLine('1', 0x0000, a), sLine('2', 0x010000, a), sLine('9', 0, {})}),
       "line 2, address 10000h: with the data at 0000h (line 1), the records span 0000h to "
       "1000Fh, more than one window of the EPROM's 2048 bytes",
       true},
      // A line after a refusal of where data goes can still show the file
      // to be no records.
      {"a stray record, then raw bytes", 0x2000,
       recordFile({intelData(0xE000, a), intelData(0x0100, {0}),
                   "\x7F"
                   "ELF"}),
       "line 2, address 0100h: with the data at E00Fh (line 1), the records span 0100h to E00Fh, "
       "more than one window of the EPROM's 8192 bytes",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same note is expected for each way of cutting, so line numbers, columns and digit counts
    // have to carry on from one piece to the next.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
      const Reading r = read(c.file, c.capacity, piece);
      ASSERT_TRUE(r.refusal);
      EXPECT_EQ(describeRefusal(*r.refusal), c.note);
      // Checked apart from the note, because the first refusal is kept while a later line can
      // still turn this to false, as the last case shows.
      EXPECT_EQ(r.areRecords, c.records);
    }
  }
}

TEST(RecordReader, FindsTheLineThatGaveAByteItsFirstValue) {
  const std::string file = recordFile({intelData(0xE000, {1}), intelData(0xE100, {2, 3}),
                                       intelData(0xE101, {3}), intelData(0xE101, {4}), intelEnd()});
  // Takes an offset within the EPROM, not an address from the file, and needs no memory to place
  // bytes in.
  RecordReader locating = RecordReader::locating(0x2000, 0x0101);
  EXPECT_FALSE(locating.take(bytesOf(file)));  // found: nothing more to read
  EXPECT_EQ(locating.locatedLine(), 2u);
  const Reading r = read(file, 0x2000);
  ASSERT_TRUE(r.refusal);
  // The refusal gives the line that disagrees and the offset it disagrees on. That offset is the
  // same one the locating reader above was given.
  EXPECT_EQ(r.refusal->line, 4u);
  EXPECT_EQ(r.refusal->offset, 0x0101u);
}

TEST(RecordFiles, TheNameSaysRecordsForTheAssemblersExtensionsInAnyCase) {
  // The paths check that both kinds of slash are accepted, and that a dot in a directory name does
  // not hide the extension of the file.
  for (const char* name : {"monitor.hex", "MONITOR.HEX", "a.ihx", "a.IHex", "fw.s19", "fw.s28",
                           "fw.S37", "fw.srec", "fw.mot", "roms\\monitor.hex", "b.d/monitor.Hex"}) {
    EXPECT_TRUE(namesRecordFile(name)) << name;
  }
  // Only the last extension of the last path component counts: "monitor.hex.bin" is a .bin file, a
  // directory called "hex.d" or ".hex" says nothing about what is in it, and a bare "hex" has no
  // extension at all.
  for (const char* name : {"ROM27.bin", "monitor", "hex", "monitor.hex.bin", "hex.d\\rom", "a.hx",
                           "a.s1", "a.hexx", ".hex\\rom.bin"}) {
    EXPECT_FALSE(namesRecordFile(name)) << name;
  }
}

// ------------------------------------------------------------ the image file

SettingsRecord imageNamed(std::string_view name, EpromType type) {
  SettingsRecord r;
  // Copies the characters without a terminator, so the length below has to be set with them. The
  // name must fit the field; nothing here checks it.
  std::copy(name.begin(), name.end(), r.fileName.begin());
  r.nameLength = static_cast<uint8_t>(name.size());
  r.epromType = type;
  return r;
}

// Closes each row with a bar, so one printed line reads "Error reading file|" and a screen without
// rows gives an empty string.
std::string screenText(const MemoryHost& host) {
  std::string text;
  for (const auto& row : host.transcript()) text += row + "|";
  return text;
}

// A host that remembers the largest read it was asked for.
class PieceHost : public MemoryHost {
 public:
  size_t largestRead = 0;
  // Notes the size of the buffer offered, not the count that came back, so a large request shows
  // up even when the file is short. The maximum runs over the host's whole life, sizing and
  // loading together.
  FileResult readFile(FileHandle handle, std::span<uint8_t> bytes, size_t& count) override {
    largestRead = std::max(largestRead, bytes.size());
    return MemoryHost::readFile(handle, bytes, count);
  }
};

// Carries one image through both steps: size fills the extent, and load passes that same extent
// on, so size has to be called first. The buffer is on the heap because it holds the 128 KB of the
// largest type.
struct ImageFixture {
  PieceHost host;
  std::unique_ptr<LoadBuffer> buffer = std::make_unique<LoadBuffer>();
  ImageExtent extent;

  ImageFixture() {
    // Marks both banks before anything is loaded, so a test can see how far the load wrote.
    for (auto& bank : buffer->bank) bank.fill(kUntouched);
  }
  ImageFixture& file(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Replaces the content if the host already has a file of that name.
    host.files[name].bytes = bytes;
    return *this;
  }
  bool size(const std::string& name, EpromType type) {
    return sizeImage(host, imageNamed(name, type), extent);
  }
  bool load(const std::string& name, EpromType type) {
    return loadImage(host, imageNamed(name, type), extent, *buffer);
  }
  // Treats the banks as one run of bytes: the quotient picks the bank and the remainder the place
  // in it.
  uint8_t at(size_t i) const { return buffer->bank[i / kBankBytes][i % kBankBytes]; }
};

// Which files are records: the extensions, or any file whose whole content is
// valid records ending with the end record; everything else is raw bytes,
// byte for byte, also when it begins with ":" as many a first opcode does.
TEST(RecordFiles, TheNameOrTheWholeContentMakesAFileRecords) {
  const auto a = counting(16);
  const std::string hex = recordFile({intelData(0xE010, a), intelEnd()});
  const std::string srec = recordFile({sLine('1', 0xE010, a), sLine('9', 0, {})});
  std::string spoilt = hex;
  // Counted from the end of the text: the line break, the two checksum digits, then the last digit
  // of the type. X is no hex digit, so the data record before it stays valid while the file as a
  // whole does not.
  spoilt[spoilt.size() - 4] = 'X';  // the end record's type
  // Starts with the colon of a record, but 10h is a control byte and no hex digit, so the first
  // line already fails.
  const std::vector<uint8_t> colonFirst = {':', 0x10, 0xE0, 0x00, 0x78, 0xD8, 0x0A, 0xFF};
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    ImageForm form;
    uint32_t size;
  };
  // Type 3 has a window of 2000h bytes, so the data at E010h lands on 0010h and the size is 20h. A
  // raw file keeps its length in the file instead, whatever its text looks like: the last one
  // starts like an S1 record but is sized at its 22 bytes.
  const Case cases[] = {
      {"MONITOR.HEX", bytesOf(hex), ImageForm::Records, 0x20},
      {"monitor.s19", bytesOf(srec), ImageForm::Records, 0x20},
      {"monitor.bin", bytesOf(hex), ImageForm::Records, 0x20},
      {"monitor", bytesOf(srec), ImageForm::Records, 0x20},
      {"monitor.bin", bytesOf(spoilt), ImageForm::Raw, static_cast<uint32_t>(spoilt.size())},
      {"colon.bin", colonFirst, ImageForm::Raw, static_cast<uint32_t>(colonFirst.size())},
      {"S.bin", bytesOf("S1 is a raw image too\n"), ImageForm::Raw, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", " + std::string(c.bytes.begin(), c.bytes.end()));
    ImageFixture f;
    f.file(c.name, c.bytes);
    ASSERT_TRUE(f.size(c.name, 3)) << screenText(f.host);
    EXPECT_EQ(f.extent.form, c.form);
    EXPECT_EQ(f.extent.imageSize, c.size);
    EXPECT_EQ(f.extent.imageLastOffset, c.size - 1);
    ASSERT_TRUE(f.load(c.name, 3));
    // The load fills 8000h bytes, more than the window of this type. What the image does not cover
    // is 00h for a raw file and FFh for records, including the 16 bytes below the first record.
    for (size_t i = 0; i < 0x8000; ++i) {
      const uint8_t expected = c.form == ImageForm::Raw
                                   ? (i < c.bytes.size() ? c.bytes[i] : 0x00)
                                   : (i >= 0x10 && i < 0x20 ? a[i - 0x10] : 0xFF);
      ASSERT_EQ(f.at(i), expected) << "byte " << i;
    }
    // The first byte past the filled part must still hold its mark.
    EXPECT_EQ(f.at(0x8000), kUntouched);
    EXPECT_EQ(screenText(f.host), "");
    // Reading a raw file as records on trial must leave no trace: a .bin that turns out not to be
    // records gives neither a message nor a note.
    EXPECT_TRUE(f.host.notes.empty());
    EXPECT_EQ(f.host.openHandles(), 0);
  }
}

// A file named as records is refused as records, whatever it holds; nothing
// of it is sized, and the note says where and why.
TEST(RecordFiles, ARefusalIsTheReadMessageAndANoteNamingTheLine) {
  const auto a = counting(16);
  struct Case {
    std::string name;
    std::string content;
    std::string note;
  };
  const Case cases[] = {
      {"ROM.hex",
       "\x7F"
       "ELF raw bytes",
       "image file \"ROM.hex\": line 1: the line starts with byte 7Fh, not with \":\" (Intel "
       "HEX) or \"S\" (S-record)"},
      {"ROM.bin", recordFile({intelData(0xE000, a), intelData(0x0100, {1}), intelEnd()}),
       "image file \"ROM.bin\", read as records: line 2, address 0100h: with the data at E00Fh "
       "(line 1), the records span 0100h to E00Fh, more than one window of the EPROM's 8192 "
       "bytes"},
      // The earlier line of a conflict is found by reading again.
      {"ROM.mot",
       recordFile({sLine('1', 0xE000, a), sLine('1', 0xE100, {1}), sLine('1', 0xE105, {2}),
                   sLine('1', 0xE005, {0}), sLine('9', 0, {})}),
       "image file \"ROM.mot\": line 4, address E005h: the EPROM's byte 0005h is 00h here, but "
       "line 1 gave it 24h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFixture f;
    f.file(c.name, bytesOf(c.content));
    std::string_view printed;
    EXPECT_FALSE(sizeImage(f.host, imageNamed(c.name, 3), f.extent, &printed));
    // This is the text as it was sent, line breaks included, whereas the screen check below sees
    // only the resulting row.
    EXPECT_EQ(printed, "\r\nError reading file\r\n");
    EXPECT_EQ(f.extent.imageSize, 0u);
    EXPECT_EQ(screenText(f.host), "Error reading file|");
    // Comparing the whole list also makes sure that reading the file a second time to find the
    // earlier line adds no note of its own.
    EXPECT_EQ(f.host.notes, std::vector<std::string>{c.note});
    EXPECT_EQ(f.host.openHandles(), 0);
  }
}

// A file that became bad records between sizing and loading is refused at
// the load: nothing is sent.
TEST(RecordFiles, RecordsSpoiltBeforeTheLoadAreRefusedThere) {
  const auto a = counting(16);
  ImageFixture f;
  f.file("ROM.hex", bytesOf(recordFile({intelData(0x0000, a), intelEnd()})));
  ASSERT_TRUE(f.size("ROM.hex", 1));
  // Set only after sizing, so sizing has seen the good file. The swap happens when the load opens
  // the file, and the new content is the same record without its end record. The load therefore
  // has to check the records again and cannot rely on the extent.
  f.host.onOpen = [&](const std::string& name) {
    f.host.files[name].bytes = bytesOf(recordFile({intelData(0x0000, a)}));
  };
  EXPECT_FALSE(f.load("ROM.hex", 1));
  EXPECT_EQ(screenText(f.host), "Error reading file|");
  EXPECT_EQ(f.host.notes,
            std::vector<std::string>{"image file \"ROM.hex\": line 1: the file ends without the "
                                     "end record (type 01h)"});
  EXPECT_EQ(f.host.openHandles(), 0);
}

// The type decides the window and the fill: a 27010's records reach both
// banks, and all it sends that no record writes is FFh.
TEST(RecordFiles, A27010ImageFromRecordsFillsBothBanks) {
  const auto a = counting(16);
  ImageFixture f;
  f.file("BIG.HEX",
         bytesOf(recordFile({intelBase(0x04, 0x0003), intelData(0x0000, a), intelBase(0x04, 0x0004),
                             intelData(0x8000, a), intelEnd()})));
  // 30000h is byte 10000h, 48000h byte 8000h.
  ASSERT_TRUE(f.size("BIG.HEX", 7));
  // The base 0003h gives 30000h, which modulo 20000h is 10000h; 0004h with 8000h gives 48000h,
  // which is 8000h. The size follows from the highest byte placed, 1000Fh, although the record for
  // it comes first in the file.
  EXPECT_EQ(f.extent.imageSize, 0x10010u);
  ASSERT_TRUE(f.load("BIG.HEX", 7));
  // Goes over the full 20000h bytes, not just the image size, so the fill behind the last record
  // is checked as well.
  for (size_t i = 0; i < 0x20000; ++i) {
    const uint8_t expected = i >= 0x10000 && i < 0x10010 ? a[i - 0x10000]
                             : i >= 0x8000 && i < 0x8010 ? a[i - 0x8000]
                                                         : 0xFF;
    ASSERT_EQ(f.at(i), expected) << "byte " << i;
  }
}

// With no EPROM type the records are placed as the largest sees them; the
// run refuses the type afterwards.
TEST(RecordFiles, WithoutATypeTheRecordsAreSizedAsThe128KTypeSeesThem) {
  ImageFixture f;
  f.file("ROM.hex",
         bytesOf(recordFile({intelBase(0x04, 0x0001), intelData(0x2000, {1}), intelEnd()})));
  ASSERT_TRUE(f.size("ROM.hex", 0));
  // The base 0001h and the address 2000h make 12000h, and the one byte there gives a size of
  // 12001h. A smaller window would have reduced the address and given a smaller size.
  EXPECT_EQ(f.extent.imageSize, 0x12001u);
}

// However long the file, it is read in pieces: a HEX file of more than a
// megabyte (the same 2 KB written over and over) is never asked for more than
// 32 KB at once.
TEST(RecordFiles, AFileLargerThanTheEpromIsReadInPieces) {
  std::vector<std::string> lines;
  // A pass is 128 records of 45 characters with their line breaks, so 400 passes make about 2.3
  // MB. Each pass gives a byte the same value as the one before; with other values the second pass
  // would be refused as a conflict.
  for (int pass = 0; pass < 400; ++pass) {
    for (uint16_t at = 0; at < 0x800; at += 16)
      lines.push_back(intelData(at, counting(16, static_cast<uint8_t>(at))));
  }
  lines.push_back(intelEnd());
  const std::vector<uint8_t> file = bytesOf(recordFile(lines, "\r\n"));
  ASSERT_GT(file.size(), 1000000u);
  ImageFixture f;
  f.file("BIG.HEX", file);
  ASSERT_TRUE(f.size("BIG.HEX", 1));
  EXPECT_EQ(f.extent.imageSize, 0x800u);
  ASSERT_TRUE(f.load("BIG.HEX", 1));
  // Covers sizing and loading, as both went through this host.
  EXPECT_LE(f.host.largestRead, 32768u);
  // Offset 7F0h is where the last record of a pass begins, so this shows that the load got to the
  // end of the 2 KB.
  EXPECT_EQ(f.at(0x7F0), counting(16, 0xF0)[0]);
}

// Sizing reads a raw file only as far as its first line; one that cannot be
// read is sized without it, and its load fails as a raw image's does.
TEST(RecordFiles, ARawImageThatCannotBeReadFailsAtTheLoadAsBefore) {
  ImageFixture f;
  // 3Ah is the colon, so the content could be the start of records and the name does not settle
  // it. When the read fails, the file counts as raw and its size comes from its length.
  f.file("ROM.bin", std::vector<uint8_t>(5000, 0x3A));
  f.host.faults.failRead.insert("ROM.bin");
  ASSERT_TRUE(f.size("ROM.bin", 3));
  EXPECT_EQ(f.extent.form, ImageForm::Raw);
  EXPECT_EQ(f.extent.imageSize, 5000u);
  EXPECT_FALSE(f.load("ROM.bin", 3));
  // The one row comes from the load; sizing printed nothing about the failed read.
  EXPECT_EQ(screenText(f.host), "Error reading file|");
  // A record file cannot be sized without reading it.
  ImageFixture named;
  named.file("ROM.hex", bytesOf(recordFile({intelData(0, {1}), intelEnd()})));
  named.host.faults.failRead.insert("ROM.hex");
  // Here the name makes it a record file, whose size depends on the addresses inside. Its length
  // is no substitute, so the failed read ends the sizing.
  EXPECT_FALSE(named.size("ROM.hex", 3));
  EXPECT_EQ(screenText(named.host), "Error reading file|");
  EXPECT_EQ(named.host.notes, std::vector<std::string>{"reading image file \"ROM.hex\" failed"});
  // The file had been opened before the read failed, so it must be closed on this way out too.
  EXPECT_EQ(named.host.openHandles(), 0);
}

}  // namespace
}  // namespace tavo
