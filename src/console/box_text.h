// Box texts are written in the source as they look, in UTF-8, and turned into
// code page 437 bytes at compile time; only ASCII and the eleven line
// characters of the boxes may appear in them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavo {

template <size_t N>
struct BoxText {
  std::array<char, N> bytes{};
  size_t size = 0;
  constexpr std::string_view view() const { return std::string_view(bytes.data(), size); }
};

namespace box_detail {
struct LineChar {
  char32_t codePoint;
  uint8_t cp437;
};
inline constexpr LineChar kLineChars[] = {
    {U'┌', 0xDA}, {U'┐', 0xBF}, {U'└', 0xC0}, {U'┘', 0xD9}, {U'─', 0xC4}, {U'│', 0xB3},
    {U'├', 0xC3}, {U'┤', 0xB4}, {U'┬', 0xC2}, {U'┴', 0xC1}, {U'┼', 0xC5},
};
}  // namespace box_detail

template <size_t N>
consteval BoxText<N> boxText(const char8_t (&utf8)[N]) {
  BoxText<N> text;
  for (size_t i = 0; i + 1 < N;) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    if (lead < 0x80) {
      text.bytes[text.size++] = static_cast<char>(lead);
      ++i;
      continue;
    }
    // The line characters are all three-byte sequences (U+2500 block).
    if ((lead & 0xF0) != 0xE0) throw "only ASCII and box line characters";
    const char32_t cp = (char32_t{lead & 0x0Fu} << 12) |
                        (char32_t{static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu} << 6) |
                        char32_t{static_cast<uint8_t>(utf8[i + 2]) & 0x3Fu};
    bool found = false;
    for (const auto& lc : box_detail::kLineChars) {
      if (lc.codePoint == cp) {
        text.bytes[text.size++] = static_cast<char>(lc.cp437);
        found = true;
      }
    }
    if (!found) throw "not a box line character";
    i += 3;
  }
  return text;
}

}  // namespace tavo
