#include "host/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace tavo {
namespace {

TEST(Cp437, GlyphsOfTheCharacterRom) {
  struct Case {
    uint8_t byte;
    std::string_view utf8;
  };
  const Case cases[] = {
      {0x00, " "}, {0x01, "☺"}, {0x07, "•"}, {0x0A, "◙"}, {0x0D, "♪"}, {0x1A, "→"}, {0x1B, "←"},
      {0x1F, "▼"}, {0x20, " "}, {0x24, "$"}, {0x41, "A"}, {0x7E, "~"}, {0x7F, "⌂"}, {0x80, "Ç"},
      {0x9E, "₧"}, {0xB0, "░"}, {0xB1, "▒"}, {0xB2, "▓"}, {0xB3, "│"}, {0xBA, "║"}, {0xBB, "╗"},
      {0xBF, "┐"}, {0xC0, "└"}, {0xC3, "├"}, {0xC4, "─"}, {0xC5, "┼"}, {0xCD, "═"}, {0xD9, "┘"},
      {0xDA, "┌"}, {0xDB, "█"}, {0xDF, "▀"}, {0xE1, "ß"}, {0xE6, "µ"}, {0xF0, "≡"}, {0xF2, "≥"},
      {0xF3, "≤"}, {0xFA, "·"}, {0xFE, "■"}, {0xFF, " "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp437ToUtf8(c.byte), c.utf8) << "byte 0x" << std::hex << int{c.byte};
  }
}

// The property the terminal relies on: whatever a file name holds, no byte
// of its translation is a C0 control, DEL or a C1 control (U+0080..U+009F,
// which some terminals take as CSI and friends).
TEST(Cp437, NoByteTranslatesToAControl) {
  std::set<char32_t> seen;
  for (unsigned b = 0; b < 256; ++b) {
    const char32_t c = cp437ToUnicode(static_cast<uint8_t>(b));
    EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << "byte " << b;
    const std::string_view utf8 = cp437ToUtf8(static_cast<uint8_t>(b));
    ASSERT_FALSE(utf8.empty());
    for (char byte : utf8) EXPECT_NE(static_cast<uint8_t>(byte), 0x1B) << "byte " << b;
    if (b != 0x00 && b != 0xFF) {
      EXPECT_TRUE(seen.insert(c).second) << "byte " << b << " repeats";
    }
  }
}

TEST(Cp437, RowOfBytes) {
  EXPECT_EQ(cp437RowToUtf8("\xDA\xC4\xC4\xBF"), "┌──┐");
  EXPECT_EQ(cp437RowToUtf8("\xB3 ROM27.bin \xB3"), "│ ROM27.bin │");
  EXPECT_EQ(cp437RowToUtf8(std::string_view("\x1B[2J\0\xFF", 6)), "←[2J  ");
  EXPECT_EQ(cp437RowToUtf8(""), "");
}

// Text of our own on the screen: one cell a character, and never a byte
// that draws a symbol where the text meant a control.
TEST(Cp437, Utf8TextAsScreenBytes) {
  struct Case {
    std::string_view utf8;
    std::string_view screen;
  };
  const Case cases[] = {
      {"tavo: ROM27.bin", "tavo: ROM27.bin"},
      {"Prüfung é ß ─",
       "Pr\x81"
       "fung \x82 \xE1 \xC4"},
      {"€ 日本 🙂", "? ?? ?"},  // characters the code page lacks
      {"a\x1b\x7f\x01"
       "b",
       "a???b"},                                     // controls
      {"\xC3 \xA9 \xE2\x94 \xC0\x80", "? ? ?? ??"},  // broken and overlong sequences, a '?' a byte
  };
  for (const Case& c : cases) EXPECT_EQ(utf8ToCp437(c.utf8), c.screen) << c.utf8;
}

}  // namespace
}  // namespace tavo
