// Intel HEX and Motorola S-record images, as assemblers and compilers for
// 8-bit targets write them: the file is read as records, one piece at a time,
// and each data byte is placed at the byte the EPROM answers for when only its
// own address lines reach it, its address modulo the EPROM's capacity (a 2764
// at E000h-FFFFh: E123h is byte 0123h). Bytes that no record writes keep what
// the buffer held; the loader fills it with FFh first, as an erased EPROM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

// True when the name says the file holds records: .hex, .ihx, .ihex, .s19,
// .s28, .s37, .srec or .mot, in any case. Any other file is records only when
// its whole content is, up to the end record (for S-records, or a last count
// record that finds every data record there).
bool namesRecordFile(std::string_view name);

enum class RecordFault : uint8_t {
  Malformed,    // a line that is no record of its format
  Checksum,     // the record's checksum does not fit its bytes
  UnknownType,  // a record type the format does not define
  NoEndRecord,  // the file ends before the end record (or an S-record count that ends it)
  AfterEnd,     // a record after the end record
  Count,        // an S5 or S6 count that is not the number of data records before it
  NoData,       // the end record (or a last count) comes before any data
  Conflict,     // two records give one EPROM byte different values
  Span,         // the data spans more than one window of the EPROM
};

// Why the records are refused, and where.
struct RecordRefusal {
  RecordFault fault = RecordFault::Malformed;
  size_t line = 0;                  // from 1
  std::optional<uint64_t> address;  // the address the line stands at, where it has one
  std::string reason;               // every fault but Conflict
  // Conflict: the EPROM's byte, the value given here and the one given
  // before, and the line that gave it (0 while it is not known).
  uint32_t offset = 0;
  uint8_t value = 0;
  uint8_t earlier = 0;
  size_t earlierLine = 0;
};

// "line 214, address E120h: checksum 3Fh, the record sums to 41h ..."
std::string describeRefusal(const RecordRefusal& refusal);

// Where the placed bytes go: the EPROM's bytes in banks of 64 KB, as the load
// buffer holds them; together at least the capacity.
using RecordBanks = std::array<std::span<uint8_t>, 2>;

class RecordReader {
 public:
  // `capacity` is the EPROM's: 2 KB to 128 KB, a power of two.
  RecordReader(uint32_t capacity, RecordBanks banks);
  // Places nothing: finds the first line that writes the EPROM's byte
  // `offset`, to name the record that a conflicting one contradicts.
  static RecordReader locating(uint32_t capacity, uint32_t offset);

  // The next piece of the file, cut anywhere. False once more input can
  // change nothing: the lines are no records, or the byte looked for is found.
  bool take(std::span<const uint8_t> piece);
  // The end of the file.
  void finish();

  // False when a line is no record (malformed, a checksum that does not fit,
  // an unknown type, no end record): a file whose name does not say it holds
  // records is then raw bytes.
  bool areRecords() const { return !syntaxFault_; }
  // The first refusal in the file, if any.
  const std::optional<RecordRefusal>& refusal() const { return refusal_; }
  // From byte 0 to the highest byte written; 0 when none was.
  uint32_t imageSize() const { return anyData_ ? highest_ + 1 : 0; }
  // The line found by a locating reader; 0 when none writes the byte.
  size_t locatedLine() const { return locatedLine_; }

 private:
  enum class Format : uint8_t { Unknown, IntelHex, SRecord };
  static constexpr size_t kLongestLine = 600;  // a record and trailing blanks

  void endLine();
  void startLine(uint8_t first);
  void intelRecord(std::string_view text);
  void sRecord(std::string_view text);
  bool decode(std::string_view digits, size_t column);
  void placeRun(uint64_t start, std::span<const uint8_t> data);
  void refuse(RecordFault fault, std::string reason, std::optional<uint64_t> address = {});
  bool sameFormat(Format format);

  uint32_t capacity_;
  RecordBanks banks_;
  std::vector<uint64_t> written_;  // a bit for each of the EPROM's bytes
  std::optional<uint32_t> locate_;
  size_t locatedLine_ = 0;

  // The line being collected.
  std::array<char, kLongestLine> text_{};
  size_t length_ = 0;
  bool afterCr_ = false;
  size_t line_ = 1;
  std::array<uint8_t, 260> bytes_{};
  size_t byteCount_ = 0;

  Format format_ = Format::Unknown;
  size_t endRecordLine_ = 0;
  bool ended_ = false;
  bool countLast_ = false;  // the last S-record is a count record
  bool stopped_ = false;
  bool syntaxFault_ = false;
  std::optional<RecordRefusal> refusal_;
  bool placing_ = true;  // until a conflict or a span refusal

  // Intel HEX addressing: the base of type 02 (segment, the offset wraps
  // within 64 KB) or 04 (linear).
  uint64_t base_ = 0;
  bool segmented_ = false;
  uint64_t dataRecords_ = 0;

  bool anyData_ = false;
  uint32_t highest_ = 0;
  uint64_t lowAddress_ = 0;
  uint64_t highAddress_ = 0;
  size_t lowLine_ = 0;
  size_t highLine_ = 0;
};

}  // namespace tavo
