#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace tavo {
namespace {

struct Parsed {
  std::optional<ParseError> error;
  SettingsRecord record;
  bool mirror = false;
  std::string name() const {
    return std::string(record.fileName.begin(), record.fileName.begin() + fileNameLength(record));
  }
};

Parsed parse(std::string_view tail) {
  Parsed p;
  p.error = parseCommandLine(tail, p.record, p.mirror);
  return p;
}

struct Case {
  const char* tail;
  std::optional<ParseError> error;
  const char* name;  // expected fileName
  EpromType type;
  PortField port;
  uint8_t command;
  bool mirror;
};

using E = ParseError;
constexpr std::optional<ParseError> kOk = std::nullopt;

const Case kCases[] = {
    {"", kOk, "", 0, 0, 0, false},
    {"      ", kOk, "", 0, 0, 0, false},
    {" ROM", kOk, "ROM.bin", 0, 0, 0, false},
    {" rom", kOk, "rom.bin", 0, 0, 0, false},
    {" rom.hex", kOk, "rom.hex", 0, 0, 0, false},
    {" ROM.", kOk, "ROM.", 0, 0, 0, false},
    {" ..\\rom", kOk, "..\\rom", 0, 0, 0, false},
    {" ../rom", E::CommandAndFileName, "..", 0, 0, 0, false},  // "/" starts an option
    {" ROM/27256/2", kOk, "ROM.bin", 5, kCom2, 0, false},
    {" ROM / 2", kOk, "ROM.bin", 0, kCom2, 0, false},
    {" /16", kOk, "", 1, 0, 0, false},
    {" /1", kOk, "", 0, kCom1, 0, false},
    {" /128", kOk, "", 4, 0, 0, false},
    {" /64", kOk, "", 3, 0, 0, false},
    {" /32", kOk, "", 2, 0, 0, false},
    {" /010 /4", kOk, "", 7, kCom4, 0, false},
    {" /27101/3", kOk, "", 7, kCom3, 0, false},
    {" /12", E::Syntax, "", 0, kCom1, 0, false},
    {" /27", E::Syntax, "", 0, kCom2, 0, false},
    {" /2716x", E::Syntax, "", 1, 0, 0, false},
    {" /a2", E::Syntax, "", 0, 0, 0, true},
    {" /01", E::IllegalParameter, "", 0, 0, 0, false},
    {" /X", E::IllegalParameter, "", 0, 0, 0, false},
    {" /", E::IllegalParameter, "", 0, 0, 0, false},
    {" /   ", E::IllegalParameter, "", 0, 0, 0, false},
    {" //2", E::IllegalParameter, "", 0, 0, 0, false},
    {" /27C256", E::Syntax, "", 0, kCom2, 0, false},
    {" /R", kOk, "", 0, 0, kResetPulse, false},
    {" /r", kOk, "", 0, 0, kResetPulse, false},
    {" /D", kOk, "", 0, 0, kDisableTarget, false},
    {" /e", kOk, "", 0, 0, kEnableTarget, false},
    {" /F", kOk, "", 0, 0, kClearEmulator, false},
    {" /H", kOk, "", 0, 0, kHelp, false},
    {" /h", kOk, "", 0, 0, kHelp, false},
    {" /?", kOk, "", 0, 0, kHelp, false},
    {" /A", kOk, "", 0, 0, 0, true},
    {" /a /A /a", kOk, "", 0, 0, 0, true},
    {" /2716 /27256", E::MultipleEprom, "", 1, 0, 0, false},
    {" /16 /2716", E::MultipleEprom, "", 1, 0, 0, false},
    {" /2 /3", E::MultiplePort, "", 0, kCom2, 0, false},
    {" /2 /2", E::MultiplePort, "", 0, kCom2, 0, false},
    {" /R /D", E::MultipleCommand, "", 0, 0, kResetPulse, false},
    {" /R /R", E::MultipleCommand, "", 0, 0, kResetPulse, false},
    {" /? /h", E::MultipleCommand, "", 0, 0, kHelp, false},
    {" /R /?", E::MultipleCommand, "", 0, 0, kResetPulse, false},
    {" ROM /R", E::CommandAndFileName, "ROM.bin", 0, 0, 0, false},
    {" ROM /?", E::CommandAndFileName, "ROM.bin", 0, 0, 0, false},
    {" ROM /R /D", E::CommandAndFileName, "ROM.bin", 0, 0, 0, false},
    {" /2 ROM", E::Syntax, "", 0, kCom2, 0, false},
    {" ROM X", E::Syntax, "ROM.bin", 0, 0, 0, false},
    {" ROM\t/2", kOk, "ROM\t.bin", 0, kCom2, 0, false},
    {" /2\tx", E::Syntax, "", 0, kCom2, 0, false},
    // What came before an error stays parsed.
    {" ROM /2 /27256 /X", E::IllegalParameter, "ROM.bin", 5, kCom2, 0, false},
};

TEST(ParseCommandLine, EdgeCasesOfTheKeywordTableAndTheGrammar) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("tail \"") + c.tail + "\"");
    const Parsed p = parse(c.tail);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.name(), c.name);
    EXPECT_EQ(p.record.nameLength, std::string_view(c.name).size());
    EXPECT_EQ(p.record.epromType, c.type);
    EXPECT_EQ(p.record.port, c.port);
    EXPECT_EQ(p.record.command, c.command);
    EXPECT_EQ(p.mirror, c.mirror);
    EXPECT_EQ(p.record.reserved, 0);
  }
}

TEST(ParseCommandLine, NulInsideTheTailEndsIt) {
  const Parsed p = parse(std::string_view(" ROM\0/X", 7));
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(p.name(), "ROM.bin");
}

TEST(ParseCommandLine, EveryKeywordInTableOrderSelectsItsOption) {
  struct Keyword {
    const char* text;
    uint8_t code;
  };
  const Keyword table[] = {{"16", 1},    {"2716", 1},  {"32", 2},    {"2732", 2},  {"64", 3},
                           {"2764", 3},  {"128", 4},   {"27128", 4}, {"256", 5},   {"27256", 5},
                           {"512", 6},   {"27512", 6}, {"101", 7},   {"27101", 7}, {"010", 7},
                           {"27010", 7}, {"1", 8},     {"2", 9},     {"3", 10},    {"4", 11},
                           {"r", 12},    {"d", 13},    {"e", 14},    {"f", 15},    {"h", 16},
                           {"?", 16},    {"a", 17}};
  for (const Keyword& k : table) {
    const std::string tail = std::string("x") + k.text;
    auto match = matchKeyword(tail, 1);
    ASSERT_TRUE(match) << k.text;
    EXPECT_EQ(match->optionCode, k.code) << k.text;
    EXPECT_EQ(match->next, tail.size()) << k.text;
  }
  EXPECT_FALSE(matchKeyword("x", 1));
  EXPECT_FALSE(matchKeyword("xz", 1));
}

TEST(ParseCommandLine, NameTokenOf76CharactersFillsTheFieldWithExtension) {
  const std::string token(76, 'N');
  const Parsed p = parse(" " + token);
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(p.record.nameLength, 80);
  EXPECT_EQ(p.name(), token + ".bin");
  EXPECT_EQ(fileNameLength(p.record), 80u);  // no terminator in the field
}

TEST(ParseCommandLine, NameTokenOf77CharactersIsASyntaxErrorKeepingTheFirst76) {
  // Appended piece by piece: GCC 12 sees a false overlap in " " + std::string(...) at -O2.
  const Parsed p = parse(std::string(" ").append(77, 'N'));
  EXPECT_EQ(p.error, ParseError::Syntax);
  EXPECT_EQ(p.name(), std::string(76, 'N') + ".bin");
  const Parsed dotted = parse(std::string(" ").append(70, 'N').append(".x").append(5, 'N'));
  EXPECT_EQ(dotted.error, ParseError::Syntax);
  EXPECT_EQ(dotted.record.nameLength, 76);  // a dot was seen: no extension
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// Where the parse stopped, as the note on standard error names it; the result
// is the same with and without asking for the place.
TEST(ParseStopNote, NamesTheWordThatStoppedTheParse) {
  struct Case {
    const char* tail;
    ParseError error;
    const char* named;  // what the note quotes
  };
  const Case cases[] = {
      {" /x", ParseError::IllegalParameter, "at \"/x\":"},
      {" ROM /2 /Q7", ParseError::IllegalParameter, "at \"/Q7\":"},
      {" /", ParseError::IllegalParameter, "at \"/\":"},
      {" //2", ParseError::IllegalParameter, "at \"/\":"},
      {" /27", ParseError::Syntax, "at \"7\" in \"/27\":"},
      {" /2716x /2", ParseError::Syntax, "at \"x\" in \"/2716x\":"},
      {" ROM X", ParseError::Syntax, "at \"X\":"},
      {" /2 ROM", ParseError::Syntax, "at \"ROM\":"},
      {" /16 /2716", ParseError::MultipleEprom, "at \"/2716\":"},
      {" /2 / 3", ParseError::MultiplePort, "at \"/ 3\":"},
      {" /R/D", ParseError::MultipleCommand, "at \"/D\" in \"/R/D\":"},
      {" ROM /?", ParseError::CommandAndFileName, "at \"/?\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    SettingsRecord record;
    bool mirror = false;
    size_t stoppedAt = 999;
    const auto error = parseCommandLine(c.tail, record, mirror, &stoppedAt);
    ASSERT_EQ(error, c.error);
    EXPECT_EQ(parse(c.tail).error, error);
    const std::string note = parseStopNote(c.tail, stoppedAt, *error);
    EXPECT_NE(note.find(c.named), std::string::npos) << note;
  }
}

TEST(ParseStopNote, EachErrorSaysWhatIsAllowedInstead) {
  const ParseError errors[] = {ParseError::IllegalParameter, ParseError::MultipleEprom,
                               ParseError::Syntax,           ParseError::MultiplePort,
                               ParseError::MultipleCommand,  ParseError::CommandAndFileName};
  std::set<std::string> reasons;
  for (ParseError e : errors) {
    const std::string note = parseStopNote(" /x", 1, e);
    reasons.insert(note.substr(note.find(':')));
  }
  EXPECT_EQ(reasons.size(), std::size(errors));
}

}  // namespace
}  // namespace tavo

#include "support/memory_host.h"

namespace tavo {
namespace {

// A word of digits after "/" that is no keyword is named as an EPROM type
// that does not exist, with the types there are; other stops keep their reason.
TEST(ParseStopNote, AnUnknownEpromTypeIsNamedAsSuch) {
  struct Case {
    const char* tail;
    const char* named;  // quoted as no EPROM type, or nothing
  };
  const Case cases[] = {
      {" /27257", "\"27257\" is no EPROM type"},
      {" ROM /2 /27C256", "\"27C256\" is no EPROM type"},
      {" /12", "\"12\" is no EPROM type"},
      {" /01", "\"01\" is no EPROM type"},
      {" / 2764x", "\"2764x\" is no EPROM type"},
      {" /16 ROM", nullptr},    // the stop lies after the option
      {" /x", nullptr},         // no digit: no type meant
      {" /9", nullptr},         // one digit: a port
      {" /2 /2", nullptr},      // a second port indeed
      {" /16 /2716", nullptr},  // a type, but a second one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    SettingsRecord record;
    bool mirror = false;
    size_t stoppedAt = 0;
    const auto error = parseCommandLine(c.tail, record, mirror, &stoppedAt);
    ASSERT_TRUE(error);
    const std::string note = parseStopNote(c.tail, stoppedAt, *error);
    if (c.named) {
      EXPECT_NE(note.find(c.named), std::string::npos) << note;
      EXPECT_NE(note.find("/16 /32 /64 /128 /256 /512 /010 /101"), std::string::npos) << note;
      EXPECT_NE(note.find("/2716 ... /27010"), std::string::npos) << note;
    } else {
      EXPECT_EQ(note.find("no EPROM type"), std::string::npos) << note;
    }
  }
}

// The first word as the shell writes a path: where the command line cannot
// read it and it names a file, it is the image's name in DOS form; a word the
// command line reads stays as read; where neither works, a note says how a
// path is written.
TEST(ShellPaths, AWordTheCommandLineCannotReadNamesTheImageWhereTheFileExists) {
  const std::string eighty = "d/" + std::string(74, 'n');  // "d\" + 74 + ".bin": 80
  const std::string eightyOne = "d/" + std::string(75, 'n');
  struct Case {
    std::string tail;
    std::optional<ParseError> error;
    std::string name;  // as tavo.set keeps it
    EpromType type;
    PortField port;
    ShellPath path;
    std::vector<std::string> noted;  // in the path note; none: no note
  };
  const Case cases[] = {
      // Read as the command line reads it, although a file of that name exists.
      {" ROM/27256/2",
       kOk,
       "ROM.bin",
       5,
       kCom2,
       ShellPath::AsTyped,
       {"\"ROM/27256/2\" is read as DOS reads it", "\"ROM/27256/2.bin\" is a file",
        "tavo 'ROM\\27256\\2')"}},
      {" ROM/2", kOk, "ROM.bin", 0, kCom2, ShellPath::NotTried, {}},  // ROM\2.bin: no file
      {" examples\\ROM27 /27256 /1", kOk, "examples\\ROM27.bin", 5, kCom1, ShellPath::NotTried, {}},
      {" /2716 /1", kOk, "", 1, kCom1, ShellPath::NotTried, {}},
      // Paths to files that exist.
      {" examples/ROM27.bin /27256 /1", kOk, "examples\\ROM27.bin", 5, kCom1, ShellPath::Taken, {}},
      {" examples/ROM27 /27256", kOk, "examples\\ROM27.bin", 5, 0, ShellPath::Taken, {}},
      {" ./rom.bin /2", kOk, "rom.bin", 0, kCom2, ShellPath::Taken, {}},
      {" ./examples//./ROM27 /1", kOk, "examples\\ROM27.bin", 0, kCom1, ShellPath::Taken, {}},
      {" /home/u/roms/x /2716 /1", kOk, "\\home\\u\\roms\\x.bin", 1, kCom1, ShellPath::Taken, {}},
      {" ../roms.d/x /4", kOk, "..\\roms.d\\x.bin", 0, kCom4, ShellPath::Taken, {}},
      {" EXAMPLES/Rom27 /1", kOk, "EXAMPLES\\Rom27.bin", 0, kCom1, ShellPath::Taken, {}},
      {" " + eighty + " /2",
       kOk,
       "d\\" + std::string(74, 'n') + ".bin",
       0,
       kCom2,
       ShellPath::Taken,
       {}},
      // After the path the options are read as after a typed name.
      {" examples/ROM27.bin ROM", E::Syntax, "examples\\ROM27.bin", 0, 0, ShellPath::Taken, {}},
      {" examples/ROM27.bin /R",
       E::CommandAndFileName,
       "examples\\ROM27.bin",
       0,
       0,
       ShellPath::Taken,
       {}},
      // Neither way: the command line's reading and error stand, and the note says how.
      {" examples/ROM28.bin /27256 /1",
       E::CommandAndFileName,
       "examples.bin",
       0,
       0,
       ShellPath::NoFile,
       {"no file \"examples/ROM28.bin\"", "\"\\\"", "tavo 'examples\\ROM28.bin' /27256 /1"}},
      {" /root/roms/x.bin /2716 /1",
       E::Syntax,
       "",
       0,
       0,
       ShellPath::NoFile,
       {"no file \"/root/roms/x.bin\"", "tavo '\\root\\roms\\x.bin' /2716 /1"}},
      {" ./rom.bin/2",
       E::CommandAndFileName,
       ".",
       0,
       0,
       ShellPath::NoFile,
       {"no file \"rom.bin/2.bin\"", "tavo 'rom.bin\\2'"}},  // a path ends at a blank
      {" roms/ /1",
       E::IllegalParameter,
       "roms.bin",
       0,
       0,
       ShellPath::NoFile,
       {"no file \"roms/\"", "tavo 'roms\\' /1"}},
      {" " + eightyOne + " /2",
       E::IllegalParameter,
       "d.bin",
       0,
       0,
       ShellPath::TooLong,
       {"81 characters", "tavo.set keeps 80"}},
      // Not a path at all: only the command line's note.
      {" /27257", E::Syntax, "", 0, kCom2, ShellPath::NotTried, {}},
      {" /2/3", E::MultiplePort, "", 0, kCom2, ShellPath::NotTried, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    MemoryHost host;
    for (const char* name : {"ROM\\27256\\2.bin", "ROM.bin", "examples\\ROM27.bin", "rom.bin",
                             "\\home\\u\\roms\\x.bin", "..\\roms.d\\x.bin"}) {
      host.files[name].bytes.resize(10);
    }
    host.files["d\\" + std::string(74, 'n') + ".bin"].bytes.resize(10);
    host.files["d\\" + std::string(75, 'n') + ".bin"].bytes.resize(10);
    Parsed p;
    size_t stoppedAt = 0;
    FirstWord first;
    p.error = parseShellCommandLine(c.tail, host, p.record, p.mirror, stoppedAt, first);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.name(), c.name);
    EXPECT_EQ(p.record.nameLength, c.name.size());
    EXPECT_EQ(p.record.epromType, c.type);
    EXPECT_EQ(p.record.port, c.port);
    EXPECT_EQ(first.path, c.path);
    const std::string note = shellPathNote(c.tail, first);
    EXPECT_EQ(note.empty(), c.noted.empty()) << note;
    for (const std::string& word : c.noted) EXPECT_NE(note.find(word), std::string::npos) << note;
    // Where the word reads as typed, the result is the command line's own.
    if (c.path != ShellPath::Taken) {
      const Parsed own = parse(c.tail);
      EXPECT_EQ(own.error, p.error);
      EXPECT_EQ(own.name(), p.name());
      EXPECT_EQ(own.record.epromType, p.record.epromType);
      EXPECT_EQ(own.record.port, p.record.port);
      EXPECT_EQ(own.record.command, p.record.command);
    }
  }
}

}  // namespace
}  // namespace tavo
