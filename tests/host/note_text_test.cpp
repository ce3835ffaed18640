#include "host/note_text.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(NoteText, ControlBytesAndTheBackslashAreEscapedAndTextStays) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0: not found", "/dev/ttyUSB0: not found"},
      {"\x1b]0;x\x07\x1b[2J", "\\e]0;x\\a\\e[2J"},
      {"a\\e", "a\\\\e"},  // a backslash in the name cannot pass for an escape
      {"\b\t\n\r", "\\b\\t\\n\\r"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"Gerät/Überweg", "Gerät/Überweg"},  // UTF-8 text
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},  // CSI as a C1 control in UTF-8
      {"\x9b"
       "2J",
       "\\x9b2J"},                                                       // the 8-bit CSI alone
      {"\xc3", "\\xc3"},                                                 // a sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                                        // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                               // a surrogate
      {"\xe2\x94\x80\xf0\x9f\x98\x80", "\xe2\x94\x80\xf0\x9f\x98\x80"},  // box line, emoji
      {"\xa0", "\\xa0"},  // a continuation byte alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControls(c.raw), c.shown);
  }
}

}  // namespace
}  // namespace tavo
