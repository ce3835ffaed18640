/*
 * Converts both ways between code page 437 bytes and Unicode. One mapping, unicodeOf, serves both
 * directions. Going out, encode turns its result into UTF-8 for a table of 256 entries built at
 * compile time, so converting a screen byte is one array lookup. Coming in, utf8ToCp437 decodes
 * and checks each sequence, then searches the same mapping backwards for the byte. The tables are
 * constant, so no call depends on an earlier one.
 */
#include "host/cp437.h"

#include <array>

namespace tavo {

namespace {

// The glyphs of the IBM PC character ROM, by byte value. 0x20 to 0x7E are
// ASCII and stand for themselves.
constexpr std::array<char16_t, 32> kControlGlyphs = {
    u' ',      u'\u263A', u'\u263B', u'\u2665', u'\u2666', u'\u2663', u'\u2660', u'\u2022',
    u'\u25D8', u'\u25CB', u'\u25D9', u'\u2642', u'\u2640', u'\u266A', u'\u266B', u'\u263C',
    u'\u25BA', u'\u25C4', u'\u2195', u'\u203C', u'\u00B6', u'\u00A7', u'\u25AC', u'\u21A8',
    u'\u2191', u'\u2193', u'\u2192', u'\u2190', u'\u221F', u'\u2194', u'\u25B2', u'\u25BC',
};

constexpr char16_t kHouse = u'\u2302';  // 0x7F

constexpr std::array<char16_t, 128> kHighGlyphs = {
    // 0x80: accented letters
    u'\u00C7',
    u'\u00FC',
    u'\u00E9',
    u'\u00E2',
    u'\u00E4',
    u'\u00E0',
    u'\u00E5',
    u'\u00E7',
    u'\u00EA',
    u'\u00EB',
    u'\u00E8',
    u'\u00EF',
    u'\u00EE',
    u'\u00EC',
    u'\u00C4',
    u'\u00C5',
    // 0x90
    u'\u00C9',
    u'\u00E6',
    u'\u00C6',
    u'\u00F4',
    u'\u00F6',
    u'\u00F2',
    u'\u00FB',
    u'\u00F9',
    u'\u00FF',
    u'\u00D6',
    u'\u00DC',
    u'\u00A2',
    u'\u00A3',
    u'\u00A5',
    u'\u20A7',
    u'\u0192',
    // 0xA0
    u'\u00E1',
    u'\u00ED',
    u'\u00F3',
    u'\u00FA',
    u'\u00F1',
    u'\u00D1',
    u'\u00AA',
    u'\u00BA',
    u'\u00BF',
    u'\u2310',
    u'\u00AC',
    u'\u00BD',
    u'\u00BC',
    u'\u00A1',
    u'\u00AB',
    u'\u00BB',
    // 0xB0: shades, then the line characters
    u'\u2591',
    u'\u2592',
    u'\u2593',
    u'\u2502',
    u'\u2524',
    u'\u2561',
    u'\u2562',
    u'\u2556',
    u'\u2555',
    u'\u2563',
    u'\u2551',
    u'\u2557',
    u'\u255D',
    u'\u255C',
    u'\u255B',
    u'\u2510',
    // 0xC0
    u'\u2514',
    u'\u2534',
    u'\u252C',
    u'\u251C',
    u'\u2500',
    u'\u253C',
    u'\u255E',
    u'\u255F',
    u'\u255A',
    u'\u2554',
    u'\u2569',
    u'\u2566',
    u'\u2560',
    u'\u2550',
    u'\u256C',
    u'\u2567',
    // 0xD0: line characters, then the blocks
    u'\u2568',
    u'\u2564',
    u'\u2565',
    u'\u2559',
    u'\u2558',
    u'\u2552',
    u'\u2553',
    u'\u256B',
    u'\u256A',
    u'\u2518',
    u'\u250C',
    u'\u2588',
    u'\u2584',
    u'\u258C',
    u'\u2590',
    u'\u2580',
    // 0xE0: Greek letters and mathematics
    u'\u03B1',
    u'\u00DF',
    u'\u0393',
    u'\u03C0',
    u'\u03A3',
    u'\u03C3',
    u'\u00B5',
    u'\u03C4',
    u'\u03A6',
    u'\u0398',
    u'\u03A9',
    u'\u03B4',
    u'\u221E',
    u'\u03C6',
    u'\u03B5',
    u'\u2229',
    // 0xF0; 0xFF is a blank cell
    u'\u2261',
    u'\u00B1',
    u'\u2265',
    u'\u2264',
    u'\u2320',
    u'\u2321',
    u'\u00F7',
    u'\u2248',
    u'\u00B0',
    u'\u2219',
    u'\u00B7',
    u'\u221A',
    u'\u207F',
    u'\u00B2',
    u'\u25A0',
    u' ',
};

// Needs a byte below 0x100, since the last line indexes 128 entries: 0xB3 reads entry 0x33,
// U+2502, and 0xFF the last one.
constexpr char32_t unicodeOf(unsigned byte) {
  if (byte < 0x20) return kControlGlyphs[byte];
  if (byte < 0x7F) return byte;
  if (byte == 0x7F) return kHouse;
  return kHighGlyphs[byte - 0x80];
}

// Every glyph lies in the Basic Multilingual Plane: at most 3 UTF-8 bytes.
struct Utf8 {
  std::array<char, 3> bytes{};
  uint8_t length = 0;
};

// Each continuation byte carries six bits under the marker 0x80, and the lead byte takes what is
// left. U+00E9 becomes C3 A9, and U+2502 becomes E2 94 82.
constexpr Utf8 encode(char32_t c) {
  Utf8 u;
  if (c < 0x80) {
    u.bytes[0] = static_cast<char>(c);
    u.length = 1;
  } else if (c < 0x800) {
    u.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    u.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    u.length = 2;
  } else {
    u.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    u.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    u.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    u.length = 3;
  }
  return u;
}

constexpr std::array<Utf8, 256> buildTable() {
  std::array<Utf8, 256> table{};
  for (unsigned b = 0; b < 256; ++b) table[b] = encode(unicodeOf(b));
  return table;
}

constexpr std::array<Utf8, 256> kUtf8 = buildTable();

}  // namespace

char32_t cp437ToUnicode(uint8_t byte) {
  return unicodeOf(byte);
}

// The view points into kUtf8 and so stays valid. Go by its length: a three-byte glyph fills its
// array and has no NUL behind it.
std::string_view cp437ToUtf8(uint8_t byte) {
  const Utf8& u = kUtf8[byte];
  return {u.bytes.data(), u.length};
}

void appendCp437AsUtf8(std::string& out, uint8_t byte) {
  out += cp437ToUtf8(byte);
}

std::string cp437RowToUtf8(std::string_view bytes) {
  std::string out;
  // Three bytes is the longest glyph, so a row of 80 reserves 240 and never reallocates while
  // appending.
  out.reserve(bytes.size() * 3);
  for (char c : bytes) appendCp437AsUtf8(out, static_cast<uint8_t>(c));
  return out;
}

namespace {

// The byte that draws `c`, above ASCII only: 0x00-0x1F draw symbols that
// a note never means, and 0xFF is a blank cell.
char cp437ByteOf(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return static_cast<char>(c);
  // Searches the high half in order, so U+00E9 is found at 0x82. U+2302 is drawn by 0x7F, which
  // lies outside the search, and gives '?'.
  for (unsigned byte = 0x80; byte < 0xFF; ++byte) {
    if (unicodeOf(byte) == c) return static_cast<char>(byte);
  }
  return '?';
}

}  // namespace

std::string utf8ToCp437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    // The lead byte sets the sequence length. 0 marks a byte that cannot start one: a continuation
    // byte (0x80-0xBF), or C0 and C1, which could only spell ASCII in two bytes.
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC2 ? 2
                                         : 0;
    // Strips the length marker from the lead: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t code = length <= 1 ? lead : lead & (0x7Fu >> length);
    // Tested before the loop, which would otherwise read past the end of a text cut off inside a
    // sequence.
    bool whole = length != 0 && i + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      whole = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    out += whole ? cp437ByteOf(code) : '?';
    // After a broken sequence only one byte is skipped, so what follows is judged afresh: C3 41
    // gives "?A".
    i += whole ? length : 1;
  }
  return out;
}

}  // namespace tavo
