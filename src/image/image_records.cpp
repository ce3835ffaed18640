#include "image/image_records.h"

#include <algorithm>
#include <utility>

namespace tavo {

namespace {

constexpr std::array<std::string_view, 8> kRecordExtensions = {".hex", ".ihx", ".ihex", ".s19",
                                                               ".s28", ".s37", ".srec", ".mot"};

constexpr uint8_t kNoDigit = 0xFF;

constexpr std::array<uint8_t, 256> makeDigits() {
  std::array<uint8_t, 256> digits{};
  for (auto& d : digits) d = kNoDigit;
  for (int c = '0'; c <= '9'; ++c) digits[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) {
    digits[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
    digits[static_cast<size_t>(c - 'A' + 'a')] = static_cast<uint8_t>(c - 'A' + 10);
  }
  return digits;
}
constexpr std::array<uint8_t, 256> kDigits = makeDigits();

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isBlank(uint8_t c) {
  return c == ' ' || c == '\t';
}

// Hexadecimal as an assembler listing writes it: "E120h", at least `digits` digits.
std::string hex(uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kHex[value & 0xF]);
    value >>= 4;
    --digits;
  } while (value != 0 || digits > 0);
  return text + "h";
}

std::string address(uint64_t value) {
  return hex(value, 4);
}

std::string byte(uint64_t value) {
  return hex(value, 2);
}

// A character as the note shows it: printable ones quoted, any other by its value.
std::string shown(char c) {
  const auto u = static_cast<uint8_t>(c);
  if (u <= 0x20 || u >= 0x7F) return "byte " + byte(u);
  // Appended piece by piece: a quote before a temporary string trips a false
  // overlap warning in GCC 12's optimiser.
  std::string text = "\"";
  text += c;
  text += '"';
  return text;
}

std::string plural(size_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

bool namesRecordFile(std::string_view name) {
  const size_t part = name.find_last_of("\\/");
  const std::string_view last = part == std::string_view::npos ? name : name.substr(part + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = last.substr(dot);
  for (std::string_view known : kRecordExtensions) {
    if (known.size() == extension.size() &&
        std::equal(known.begin(), known.end(), extension.begin(),
                   [](char a, char b) { return a == lower(b); })) {
      return true;
    }
  }
  return false;
}

std::string describeRefusal(const RecordRefusal& refusal) {
  std::string text = "line " + std::to_string(refusal.line);
  if (refusal.address) text += ", address " + address(*refusal.address);
  text += ": ";
  if (refusal.fault != RecordFault::Conflict) return text + refusal.reason;
  text +=
      "the EPROM's byte " + address(refusal.offset) + " is " + byte(refusal.value) + " here, but ";
  text += refusal.earlierLine != 0 ? "line " + std::to_string(refusal.earlierLine)
                                   : std::string("an earlier record");
  return text + " gave it " + byte(refusal.earlier);
}

RecordReader::RecordReader(uint32_t capacity, RecordBanks banks)
    : capacity_(capacity), banks_(banks), written_((capacity + 63) / 64) {}

RecordReader RecordReader::locating(uint32_t capacity, uint32_t offset) {
  RecordReader reader(capacity, RecordBanks{});
  reader.written_.clear();
  reader.locate_ = offset;
  return reader;
}

bool RecordReader::take(std::span<const uint8_t> piece) {
  for (const uint8_t c : piece) {
    if (stopped_) return false;
    if (c == '\n' || c == '\r') {
      // CR LF, LF and CR alone each end one line.
      const bool second = c == '\n' && afterCr_;
      afterCr_ = c == '\r';
      if (!second) endLine();
      continue;
    }
    afterCr_ = false;
    if (ended_) {
      // After the end record only blank lines and the DOS end-of-file mark.
      if (!isBlank(c) && c != 0x1A) {
        refuse(RecordFault::AfterEnd, "a line after the end record, which stands on line " +
                                          std::to_string(endRecordLine_));
      }
      continue;
    }
    if (length_ == 0) startLine(c);
    if (stopped_) return false;
    if (length_ == text_.size()) {
      refuse(RecordFault::Malformed, "the line is longer than any record (" +
                                         std::to_string(text_.size()) + " characters and more)");
      return false;
    }
    text_[length_++] = static_cast<char>(c);
  }
  return !stopped_;
}

void RecordReader::finish() {
  if (stopped_) return;
  if (length_ != 0) endLine();
  if (stopped_ || ended_) return;
  --line_;  // the last line there is
  // An S-record file may end with its count record instead (srec_cat writes
  // no S7, S8 or S9 where the input gives no start address): the count says
  // that no data record is missing.
  if (countLast_) {
    if (!anyData_) refuse(RecordFault::NoData, "the count record comes before any data");
    return;
  }
  std::string end = format_ == Format::SRecord    ? "an S7, S8 or S9 end record"
                    : format_ == Format::IntelHex ? "the end record (type 01h)"
                                                  : "a record: no line starts with \":\" or \"S\"";
  if (line_ == 0) line_ = 1;
  refuse(RecordFault::NoEndRecord, "the file ends without " + end);
}

// A line's first character: a record begins with ":" or "S". Told at once,
// so that raw bytes are known for what they are from their first byte.
void RecordReader::startLine(uint8_t first) {
  if (first != ':' && first != 'S' && !isBlank(first)) {
    refuse(RecordFault::Malformed, "the line starts with " + shown(static_cast<char>(first)) +
                                       ", not with \":\" (Intel HEX) or \"S\" (S-record)");
  }
}

void RecordReader::endLine() {
  std::string_view text(text_.data(), length_);
  length_ = 0;
  while (!text.empty() && isBlank(static_cast<uint8_t>(text.back()))) text.remove_suffix(1);
  if (ended_ || text.empty()) {
    // a blank line
  } else if (text[0] == ':') {
    if (sameFormat(Format::IntelHex)) intelRecord(text);
  } else if (text[0] == 'S') {
    if (sameFormat(Format::SRecord)) sRecord(text);
  } else {
    refuse(RecordFault::Malformed, "the line starts with a blank");
  }
  ++line_;
}

bool RecordReader::sameFormat(Format format) {
  if (format_ == Format::Unknown) format_ = format;
  if (format_ == format) return true;
  refuse(RecordFault::Malformed,
         std::string(format == Format::SRecord ? "an S-record among Intel HEX records"
                                               : "an Intel HEX record among S-records"));
  return false;
}

// The hexadecimal digits of a record into bytes_; `column` is where they start
// on the line, from 1.
bool RecordReader::decode(std::string_view digits, size_t column) {
  if (digits.size() / 2 > bytes_.size()) {
    refuse(RecordFault::Malformed, "the line is longer than any record");
    return false;
  }
  for (size_t i = 0; i < digits.size(); ++i) {
    if (kDigits[static_cast<uint8_t>(digits[i])] == kNoDigit) {
      refuse(RecordFault::Malformed,
             shown(digits[i]) + " in column " + std::to_string(column + i) + " is no hex digit");
      return false;
    }
  }
  if (digits.size() % 2 != 0) {
    refuse(RecordFault::Malformed,
           "an odd number of hex digits (" + std::to_string(digits.size()) + ")");
    return false;
  }
  byteCount_ = digits.size() / 2;
  for (size_t i = 0; i < byteCount_; ++i) {
    bytes_[i] = static_cast<uint8_t>(kDigits[static_cast<uint8_t>(digits[2 * i])] << 4 |
                                     kDigits[static_cast<uint8_t>(digits[2 * i + 1])]);
  }
  return true;
}

// :LLAAAATT, LL data bytes, a checksum that makes the bytes sum to 00h.
void RecordReader::intelRecord(std::string_view text) {
  if (!decode(text.substr(1), 2)) return;
  if (byteCount_ < 5) {
    refuse(RecordFault::Malformed, "the record holds " + plural(byteCount_, "byte") +
                                       "; length, address, type and checksum take 5");
    return;
  }
  const uint8_t length = bytes_[0];
  const uint32_t offset = static_cast<uint32_t>(bytes_[1]) << 8 | bytes_[2];
  const uint8_t type = bytes_[3];
  if (byteCount_ != length + 5u) {
    refuse(RecordFault::Malformed, "the length byte " + byte(length) + " asks for " +
                                       plural(length, "data byte") + ", the line holds " +
                                       std::to_string(byteCount_ - 5));
    return;
  }
  const uint64_t at = type == 0x00 ? base_ + offset : uint64_t{offset};
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < byteCount_; ++i) sum += bytes_[i];
  const uint8_t checksum = bytes_[byteCount_ - 1];
  if (static_cast<uint8_t>(sum + checksum) != 0) {
    refuse(RecordFault::Checksum,
           "checksum " + byte(checksum) + ", the record sums to " + byte(sum & 0xFF) +
               " (the checksum for that is " + byte((0x100 - (sum & 0xFF)) & 0xFF) + ")",
           at);
    return;
  }
  const std::span<const uint8_t> data(bytes_.data() + 4, length);
  auto sized = [&](uint8_t wanted, const char* what) {
    if (length == wanted) return true;
    refuse(RecordFault::Malformed,
           std::string("a record of type ") + byte(type) + " (" + what + ") holds " +
               plural(wanted, "byte") + ", this one " + std::to_string(length),
           at);
    return false;
  };
  switch (type) {
    case 0x00:
      ++dataRecords_;
      if (segmented_ && offset + length > 0x10000) {
        // Within a segment the offset wraps at 64 KB.
        const size_t first = 0x10000 - offset;
        placeRun(base_ + offset, data.first(first));
        placeRun(base_, data.subspan(first));
      } else {
        placeRun(at, data);
      }
      return;
    case 0x01:
      if (!sized(0, "end of file")) return;
      ended_ = true;
      endRecordLine_ = line_;
      if (!anyData_) refuse(RecordFault::NoData, "the end record comes before any data");
      return;
    case 0x02:
      if (!sized(2, "extended segment address")) return;
      base_ = (static_cast<uint64_t>(data[0]) << 8 | data[1]) << 4;
      segmented_ = true;
      return;
    case 0x04:
      if (!sized(2, "extended linear address")) return;
      base_ = (static_cast<uint64_t>(data[0]) << 8 | data[1]) << 16;
      segmented_ = false;
      return;
    case 0x03:
      sized(4, "start segment address");  // where the program starts: nothing to place
      return;
    case 0x05:
      sized(4, "start linear address");
      return;
    default:
      refuse(RecordFault::UnknownType, "record type " + byte(type) + ", not one of 00h to 05h", at);
      return;
  }
}

// S, the type digit, a count of the bytes that follow, the address (2, 3 or 4
// bytes), the data, a checksum that makes all but itself sum to its complement.
void RecordReader::sRecord(std::string_view text) {
  if (text.size() < 2) {
    refuse(RecordFault::Malformed, "\"S\" alone: no record type");
    return;
  }
  const char type = text[1];
  if (type < '0' || type > '9') {
    std::string reason = "record type \"S";
    reason += type;
    reason += "\", not one of S0 to S9";
    refuse(RecordFault::UnknownType, std::move(reason));
    return;
  }
  if (type == '4') {
    refuse(RecordFault::UnknownType, "record type S4, which no S-record file uses");
    return;
  }
  if (!decode(text.substr(2), 3)) return;
  countLast_ = false;
  static constexpr std::array<size_t, 10> kAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  const size_t addressBytes = kAddressBytes[static_cast<size_t>(type - '0')];
  std::string name = "an S";
  name += type;
  name += " record";
  if (byteCount_ == 0) {
    refuse(RecordFault::Malformed, name + " without its count byte");
    return;
  }
  if (bytes_[0] != byteCount_ - 1) {
    refuse(RecordFault::Malformed, "the count byte " + byte(bytes_[0]) + " asks for " +
                                       plural(bytes_[0], "byte") + ", the line holds " +
                                       std::to_string(byteCount_ - 1));
    return;
  }
  if (byteCount_ < 2 + addressBytes) {
    refuse(RecordFault::Malformed, name + " holds " + std::to_string(addressBytes) +
                                       " address bytes and a checksum; this one is shorter");
    return;
  }
  uint64_t at = 0;
  for (size_t i = 0; i < addressBytes; ++i) at = at << 8 | bytes_[1 + i];
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < byteCount_; ++i) sum += bytes_[i];
  const uint8_t checksum = bytes_[byteCount_ - 1];
  if (static_cast<uint8_t>(~sum) != checksum) {
    refuse(RecordFault::Checksum,
           "checksum " + byte(checksum) + ", the record sums to " + byte(sum & 0xFF) +
               " (the checksum for that is " + byte(~sum & 0xFF) + ")",
           at);
    return;
  }
  const std::span<const uint8_t> data(bytes_.data() + 1 + addressBytes,
                                      byteCount_ - 2 - addressBytes);
  switch (type) {
    case '1':
    case '2':
    case '3':
      ++dataRecords_;
      placeRun(at, data);
      return;
    case '5':
    case '6':
      if (at != dataRecords_) {
        refuse(RecordFault::Count, "the count record says " + plural(at, "data record") +
                                       ", the lines before it hold " +
                                       std::to_string(dataRecords_));
      }
      countLast_ = true;
      return;
    case '7':
    case '8':
    case '9':
      ended_ = true;
      endRecordLine_ = line_;
      if (!anyData_) refuse(RecordFault::NoData, "the end record comes before any data");
      return;
    default:  // S0, the header: a name, nothing to place
      return;
  }
}

void RecordReader::placeRun(uint64_t start, std::span<const uint8_t> data) {
  if (data.empty() || !placing_) return;
  const uint32_t mask = capacity_ - 1;
  if (locate_) {
    for (size_t i = 0; i < data.size(); ++i) {
      if (((start + i) & mask) == *locate_) {
        locatedLine_ = line_;
        stopped_ = true;
        return;
      }
    }
    return;
  }
  const uint64_t last = start + data.size() - 1;
  if (anyData_) {
    const uint64_t low = std::min(lowAddress_, start);
    const uint64_t high = std::max(highAddress_, last);
    if (high - low >= capacity_) {
      const bool below = start < lowAddress_;
      const uint64_t other = below ? highAddress_ : lowAddress_;
      const size_t otherLine = below ? highLine_ : lowLine_;
      placing_ = false;
      refuse(RecordFault::Span,
             "with the data at " + address(other) + " (line " + std::to_string(otherLine) +
                 "), the records span " + address(low) + " to " + address(high) +
                 ", more than one window of the EPROM's " + std::to_string(capacity_) + " bytes",
             start);
      return;
    }
  }
  for (size_t i = 0; i < data.size(); ++i) {
    const uint32_t offset = static_cast<uint32_t>((start + i) & mask);
    uint8_t& slot = banks_[offset >> 16][offset & 0xFFFF];
    uint64_t& bits = written_[offset / 64];
    const uint64_t bit = uint64_t{1} << (offset % 64);
    if (bits & bit) {
      if (slot != data[i]) {
        placing_ = false;
        RecordRefusal conflict;
        conflict.fault = RecordFault::Conflict;
        conflict.line = line_;
        conflict.address = start + i;
        conflict.offset = offset;
        conflict.value = data[i];
        conflict.earlier = slot;
        if (!refusal_) refusal_ = std::move(conflict);
        return;
      }
      continue;
    }
    bits |= bit;
    slot = data[i];
    highest_ = std::max(highest_, offset);
  }
  if (!anyData_ || start < lowAddress_) {
    lowAddress_ = start;
    lowLine_ = line_;
  }
  if (!anyData_ || last > highAddress_) {
    highAddress_ = last;
    highLine_ = line_;
  }
  anyData_ = true;
}

// The faults of what a line is stop the reading: a file whose name does not
// say it holds records may be raw bytes after all. The faults of where the
// data goes (a conflict, a span) leave the rest to be read as records, so that
// a line further on may still show the file to be no records.
void RecordReader::refuse(RecordFault fault, std::string reason, std::optional<uint64_t> at) {
  const bool placement =
      fault == RecordFault::Span || fault == RecordFault::Conflict || fault == RecordFault::NoData;
  if (!refusal_) {
    RecordRefusal refusal;
    refusal.fault = fault;
    refusal.line = line_;
    refusal.address = at;
    refusal.reason = std::move(reason);
    refusal_ = std::move(refusal);
  }
  if (!placement) {
    syntaxFault_ = true;
    stopped_ = true;
  }
}

}  // namespace tavo
