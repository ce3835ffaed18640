// Outside text in a note on standard error. A path, a device name or a
// system's message can hold any byte; written raw, an escape byte would act
// on the user's terminal (set its title, clear it). In a note every byte that
// a terminal could take as a control shows as an escape instead: ESC as \e,
// BEL as \a, the other C0 controls, DEL and the C1 controls as \xNN, and the
// backslash itself as \\, so each form reads back one way only. UTF-8 text
// outside those stays as it is; a byte that is not part of valid UTF-8 shows
// as \xNN.
//
// Header only: the serial ports' own note printer uses it without the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo {

namespace note_text_detail {

inline void appendHexEscape(std::string& out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// The length of the valid UTF-8 sequence of a printable character (U+00A0
// and up) at the start of `text`, or 0.
inline size_t printableUtf8Length(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const auto continuation = [&](size_t i) { return i < text.size() && (at(i) & 0xC0) == 0x80; };
  const uint8_t lead = at(0);
  size_t length = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (!continuation(i)) return 0;
    code = (code << 6) | (at(i) & 0x3Fu);
  }
  // Overlong forms, surrogates, beyond U+10FFFF and the C1 controls are not text.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF) return 0;
  if (code >= 0xD800 && code <= 0xDFFF) return 0;
  if (code < 0xA0) return 0;
  return length;
}

}  // namespace note_text_detail

// The text with every control byte and every backslash escaped.
inline std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      const size_t length = note_text_detail::printableUtf8Length(text.substr(i));
      if (length != 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    switch (byte) {
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        note_text_detail::appendHexEscape(out, byte);
        break;
    }
    ++i;
  }
  return out;
}

// A value in double quotes, as a note names it ("usb:0403:6001"). Built by
// appending: a quote put before a temporary string trips a false overlap
// warning in GCC 12's optimiser.
inline std::string quoted(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q += '"';
  q.append(text);
  q += '"';
  return q;
}

}  // namespace tavo
