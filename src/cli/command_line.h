// The command line: an optional image file name, then slash options that pick
// the EPROM type, the serial port, one command and mirror mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_services.h"
#include "settings/settings_record.h"

namespace tavo {

// The parse errors, as run error codes (the run holds their messages).
enum class ParseError : uint8_t {
  IllegalParameter = 0,  // an option word matches no keyword
  MultipleEprom = 1,
  Syntax = 2,
  MultiplePort = 3,
  MultipleCommand = 4,
  CommandAndFileName = 9,
};

// Parses `tail` (its end stands for the NUL that ends a DOS command tail; a
// NUL inside it ends it too) into `current`, which must be all zero, and
// `mirrorMode`. Stops at the first error; what was stored before it stays.
// `stoppedAt`, when given, receives where the parse stopped on an error: the
// character that may not follow, or the "/" of the option that was refused.
std::optional<ParseError> parseCommandLine(std::string_view tail, SettingsRecord& current,
                                           bool& mirrorMode, size_t* stoppedAt = nullptr);

// The first word as a path as the shell writes it ("/" between directories),
// tried where the command line's own reading of it fails.
enum class ShellPath : uint8_t {
  NotTried,  // the word reads as typed (or there is none)
  Taken,     // it names an existing file: its DOS form is the image's name
  NoFile,    // it names no file; the word's own reading and its error stand
  TooLong,   // it names a file whose DOS form does not fit the 80-character name
  AsTyped,   // the command line reads it ("build/a": build.bin, mirror mode), and as
             // a path it also names a file: worth a note if the image is not found
};

struct FirstWord {
  ShellPath path = ShellPath::NotTried;
  std::string dosName;  // the word in DOS form ("\" between directories, ".bin" added)
  size_t start = 0;     // where the word stands in the tail
  size_t end = 0;
};

// As parseCommandLine, but a first word that the command line cannot read
// and that names an existing file through `host` (as a path with "/", ".bin"
// added where its last part has no dot) becomes the image's name in DOS
// form; the options after it are read as usual. `first` says how the word
// was read.
std::optional<ParseError> parseShellCommandLine(std::string_view tail, HostServices& host,
                                                SettingsRecord& current, bool& mirrorMode,
                                                size_t& stoppedAt, FirstWord& first);

// A note for a first word that looks like a path (a "/" after its first
// character, or two of them) and was not taken as one (NoFile, TooLong,
// AsTyped): how to write it. Empty where there is nothing to say.
std::string shellPathNote(std::string_view tail, const FirstWord& first);

// Option codes of the keyword table.
inline constexpr uint8_t kFirstTypeOption = 1;      // 1..7: EpromType
inline constexpr uint8_t kFirstPortOption = 8;      // 8..11: COM1..COM4
inline constexpr uint8_t kFirstCommandOption = 12;  // 12..16: CommandCode + 11
inline constexpr uint8_t kMirrorOption = 17;

struct KeywordMatch {
  uint8_t optionCode;
  size_t next;  // position after the matched characters
};

// The first keyword in table order that the input at `start` begins with.
std::optional<KeywordMatch> matchKeyword(std::string_view tail, size_t start);

}  // namespace tavo

namespace tavo {

// One line that says where and why the parse of `tail` stopped with `error`
// at `stoppedAt`: the word there and what the command line allows instead.
std::string parseStopNote(std::string_view tail, size_t stoppedAt, ParseError error);

}  // namespace tavo
