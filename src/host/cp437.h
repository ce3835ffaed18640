// Code page 437, the character set of the PC's text screen, shown on a UTF-8
// terminal. Every one of the 256 bytes is a glyph: the control bytes show as
// the symbols the video adapter draws for them (0x1B as an arrow), so no byte
// of screen text can ever act as a terminal control sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo {

// The Unicode character that shows a code page 437 byte. 0x00 and 0xFF (blank
// cells on the PC) are a plain space.
char32_t cp437ToUnicode(uint8_t byte);

// The same character as its UTF-8 bytes (1 to 3 bytes, static storage).
std::string_view cp437ToUtf8(uint8_t byte);

// Appends the UTF-8 form of one byte.
void appendCp437AsUtf8(std::string& out, uint8_t byte);

// A whole row of screen bytes in UTF-8.
std::string cp437RowToUtf8(std::string_view bytes);

// UTF-8 text as screen bytes, for text of our own shown on the screen (a
// note): printable ASCII stays, a character the code page draws becomes its
// byte, and anything else (a control, a character it lacks, a broken
// sequence) a '?', so every character takes one cell.
std::string utf8ToCp437(std::string_view text);

}  // namespace tavo
