// Principles of operation: the tail is read left to right once. A file-name
// token may come first; after it, and after every option, only spaces, "/" or
// the end may follow. An option word is matched against one keyword table in
// table order, so the longer type keywords ("16", "128", "27256") stand before
// the one-digit port keywords that are their prefixes.
#include "cli/command_line.h"

#include <algorithm>
#include <array>

namespace tavo {

namespace {

// Every keyword followed by "~", in table order, the table ended by NUL.
constexpr char kKeywordText[] =
    "16~2716~32~2732~64~2764~128~27128~256~27256~512~27512~101~27101~010~27010~"
    "1~2~3~4~r~d~e~f~h~?~a~";

// The option code of each keyword, entry by entry.
constexpr std::array<uint8_t, 27> kKeywordCodes = {
    1,  1,  2,  2,  3,  3,  4, 4, 5, 5, 6, 6, 7, 7, 7, 7,  // EPROM types
    8,  9,  10, 11,                                        // COM1..COM4
    12, 13, 14, 15, 16, 16,                                // r d e f h ?
    17,                                                    // a: mirror mode
};

constexpr char kKeywordEnd = '~';
constexpr char kBlank = ' ';
constexpr char kSlash = '/';
constexpr size_t kNameTokenLimit = 76;  // leaves room for ".bin" in the 80-byte field
constexpr std::string_view kDefaultExtension = ".bin";

constexpr std::array<PortField, 4> kPortOfOption = {kCom1, kCom2, kCom3, kCom4};

// The character at `i`; the end of the tail, or a NUL in it, reads as NUL.
class Tail {
 public:
  explicit Tail(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}
  char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

size_t skipBlanks(const Tail& tail, size_t i) {
  while (tail.at(i) == kBlank) ++i;
  return i;
}

char foldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

size_t readFileName(const Tail& tail, size_t i, SettingsRecord& current) {
  current.nameLength = 0;
  bool dotSeen = false;
  while (current.nameLength < kNameTokenLimit) {
    const char c = tail.at(i);
    if (c == kBlank || c == kSlash || c == '\0') break;
    if (c == '.') dotSeen = true;
    current.fileName[current.nameLength++] = static_cast<uint8_t>(c);
    ++i;
  }
  if (!dotSeen && current.nameLength != 0) {
    for (char c : kDefaultExtension)
      current.fileName[current.nameLength++] = static_cast<uint8_t>(c);
  }
  return i;
}

std::optional<ParseError> applyOption(uint8_t code, SettingsRecord& current, bool& mirrorMode) {
  if (code >= kFirstTypeOption && code < kFirstPortOption) {
    if (current.epromType != 0) return ParseError::MultipleEprom;
    current.epromType = code;
  } else if (code >= kFirstPortOption && code < kFirstCommandOption) {
    if (current.port != 0) return ParseError::MultiplePort;
    current.port = kPortOfOption[code - kFirstPortOption];
  } else if (code == kMirrorOption) {
    mirrorMode = true;
  } else {
    if (current.command != 0) return ParseError::MultipleCommand;
    if (current.nameLength != 0) return ParseError::CommandAndFileName;
    current.command = static_cast<uint8_t>(code - (kFirstCommandOption - 1));
  }
  return std::nullopt;
}

std::optional<KeywordMatch> matchAt(const Tail& tail, size_t start) {
  size_t entry = 0;
  size_t k = 0;
  while (kKeywordText[k] != '\0') {
    size_t i = start;
    while (kKeywordText[k] != kKeywordEnd && kKeywordText[k] == foldCase(tail.at(i))) {
      ++k;
      ++i;
    }
    if (kKeywordText[k] == kKeywordEnd) return KeywordMatch{kKeywordCodes[entry], i};
    while (kKeywordText[k] != kKeywordEnd) ++k;  // on to the next entry
    ++k;
    ++entry;
  }
  return std::nullopt;
}

// From after the file name (or from the start, where there is none) to the
// end: spaces, then an option or the end, again and again.
std::optional<ParseError> parseOptions(const Tail& tail, size_t i, SettingsRecord& current,
                                       bool& mirrorMode, size_t* stoppedAt) {
  auto stop = [&](size_t at, ParseError error) {
    if (stoppedAt) *stoppedAt = at;
    return error;
  };
  for (;;) {
    i = skipBlanks(tail, i);
    if (tail.at(i) == '\0') return std::nullopt;
    if (tail.at(i) != kSlash) return stop(i, ParseError::Syntax);
    const size_t option = i;
    i = skipBlanks(tail, i + 1);
    auto match = matchAt(tail, i);
    if (!match) return stop(option, ParseError::IllegalParameter);
    if (auto error = applyOption(match->optionCode, current, mirrorMode)) {
      return stop(option, *error);
    }
    i = match->next;
  }
}

}  // namespace

std::optional<KeywordMatch> matchKeyword(std::string_view tail, size_t start) {
  return matchAt(Tail(tail), start);
}

std::optional<ParseError> parseCommandLine(std::string_view text, SettingsRecord& current,
                                           bool& mirrorMode, size_t* stoppedAt) {
  const Tail tail(text);
  size_t i = skipBlanks(tail, 0);
  if (tail.at(i) != kSlash) i = readFileName(tail, i, current);
  return parseOptions(tail, i, current, mirrorMode, stoppedAt);
}

namespace {

constexpr char kDosSeparator = '\\';

// The word in DOS form: "\\" between directories, the "." parts and empty
// parts (from "./" and "//") left out, since they name the same file and
// take room in the 80-character name; ".bin" added where the last part has
// no dot, as to a typed name. An absolute path stays absolute ("\\" first),
// so it names the same file from wherever tavo.set is. Nothing for a word
// that ends in "/" (a directory) or has no part left.
std::optional<std::string> dosFormOf(std::string_view word, bool addExtension = true) {
  if (word.empty() || word.back() == kSlash) return std::nullopt;
  std::string dos;
  if (word.front() == kSlash) dos += kDosSeparator;
  std::string_view last;
  size_t start = 0;
  while (start <= word.size()) {
    size_t end = word.find(kSlash, start);
    if (end == std::string_view::npos) end = word.size();
    const std::string_view part = word.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!last.empty()) dos += kDosSeparator;
      dos += part;
      last = part;
    }
    start = end + 1;
  }
  if (last.empty()) return std::nullopt;
  if (addExtension && last.find('.') == std::string_view::npos) dos += kDefaultExtension;
  return dos;
}

// The errors a path typed with "/" meets in the command line's reading: an
// option taken inside it, or a second word, or a command after a name.
bool pathError(ParseError error) {
  return error == ParseError::Syntax || error == ParseError::IllegalParameter ||
         error == ParseError::CommandAndFileName;
}

// The first word, and whether it is a path as the shell writes it.
FirstWord readFirstWord(const Tail& tail, HostServices& host) {
  FirstWord first;
  first.start = skipBlanks(tail, 0);
  first.end = first.start;
  while (tail.at(first.end) != kBlank && tail.at(first.end) != '\0') ++first.end;
  const std::string_view word = tail.text().substr(first.start, first.end - first.start);
  SettingsRecord scratch;
  bool mirror = false;
  const auto ownError = parseCommandLine(word, scratch, mirror);
  // A "/" after the first character: between directories, not only before an option.
  const bool slashInside = word.find(kSlash, 1) != std::string_view::npos;
  if (!ownError && !slashInside) return first;  // a name or options, nothing else

  const auto dos = dosFormOf(word);
  const bool isFile = dos && host.fileExists(*dos);
  if (dos) first.dosName = *dos;
  if (!ownError) {
    // Read as typed; noted should the image it names be missing.
    if (isFile) first.path = ShellPath::AsTyped;
  } else if (isFile) {
    first.path = dos->size() > kFileNameField ? ShellPath::TooLong : ShellPath::Taken;
  } else if (slashInside && pathError(*ownError)) {
    first.path = ShellPath::NoFile;
  }
  return first;
}

}  // namespace

std::optional<ParseError> parseShellCommandLine(std::string_view text, HostServices& host,
                                                SettingsRecord& current, bool& mirrorMode,
                                                size_t& stoppedAt, FirstWord& first) {
  const Tail tail(text);
  first = readFirstWord(tail, host);
  if (first.path != ShellPath::Taken) {
    return parseCommandLine(text, current, mirrorMode, &stoppedAt);
  }
  current.nameLength = static_cast<uint8_t>(first.dosName.size());
  std::copy(first.dosName.begin(), first.dosName.end(), current.fileName.begin());
  // What follows is read as after a typed name.
  return parseOptions(tail, first.end, current, mirrorMode, &stoppedAt);
}

std::string shellPathNote(std::string_view text, const FirstWord& first) {
  const std::string_view tail = text.substr(0, text.find('\0'));
  switch (first.path) {
    case ShellPath::NotTried:
    case ShellPath::Taken:
      return {};
    case ShellPath::TooLong: {
      // Appended piece by piece: a quote put before a temporary string trips a
      // false overlap warning in GCC 12's optimiser.
      std::string note = "\"";
      note += tail.substr(first.start, first.end - first.start);
      note += "\" names a file, but as the image's name \"" + first.dosName + "\" has ";
      note += std::to_string(first.dosName.size()) + " characters and tavo.set keeps ";
      note += std::to_string(kFileNameField) + ": run tavo nearer the image";
      return note;
    }
    case ShellPath::NoFile:
    case ShellPath::AsTyped:
      break;
  }
  // What to type instead: the word in DOS form, as far as the user wrote it.
  const std::string_view word = tail.substr(first.start, first.end - first.start);
  std::string typed = dosFormOf(word, false).value_or(std::string(word));
  std::replace(typed.begin(), typed.end(), kSlash, kDosSeparator);
  // The file looked up, ".bin" added, or the word where there was none.
  std::string looked = first.dosName.empty() ? std::string(word) : first.dosName;
  if (!first.dosName.empty()) std::replace(looked.begin(), looked.end(), kDosSeparator, kSlash);
  std::string note;
  if (first.path == ShellPath::AsTyped) {
    note = "\"";
    note += word;
    note += "\" is read as DOS reads it (\"/\" starts an option), though \"" + looked +
            "\" is a file; for that file ";
  } else {
    note = "no file \"" + looked + "\" either; in the image's name ";
  }
  note += "a path is written with \"\\\" (tavo '" + typed + "'";
  const std::string_view rest = tail.substr(first.end);
  if (rest.find_first_not_of(kBlank) != std::string_view::npos) {
    note += ' ';
    note += rest.substr(rest.find_first_not_of(kBlank));
  }
  note += ')';
  return note;
}

}  // namespace tavo

namespace tavo {

namespace {

struct StopReason {
  ParseError error;
  std::string_view why;
};

constexpr std::array<StopReason, 6> kStopReasons = {{
    {ParseError::IllegalParameter, "no option begins so (see tavo --help)"},
    {ParseError::MultipleEprom, "a second EPROM type"},
    {ParseError::Syntax, "only a space, \"/\" or the end may follow a file name or an option"},
    {ParseError::MultiplePort, "a second serial port"},
    {ParseError::MultipleCommand, "a second command of /R /D /E /F /? /H"},
    {ParseError::CommandAndFileName,
     "a command takes no file name (it uses the image that tavo.set remembers)"},
}};

constexpr std::string_view kNoSuchType =
    "\" is no EPROM type: the types are /16 /32 /64 /128 /256 /512 /010 /101, each also with "
    "27 before it (/2716 ... /27010), and a port is one digit, /1 to /4";

// The option word that a stop lies in ("27257" for the "7257" of "/27257"),
// where the stop is a keyword that matched only in part or none at all, or
// a port that was a second one only because a type was meant ("/2 /27C256").
std::string_view optionWordAt(std::string_view tail, size_t at, ParseError error) {
  if (error != ParseError::Syntax && error != ParseError::IllegalParameter &&
      error != ParseError::MultiplePort) {
    return {};
  }
  const size_t slash = tail.rfind(kSlash, at);
  if (slash == std::string_view::npos) return {};
  size_t start = slash + 1;
  while (start < tail.size() && tail[start] == kBlank) ++start;
  size_t end = start;
  while (end < tail.size() && tail[end] != kBlank && tail[end] != kSlash) ++end;
  const bool inside = error == ParseError::Syntax ? at > start && at < end : at == slash;
  return inside ? tail.substr(start, end - start) : std::string_view();
}

// A word of digits longer than a port: meant as an EPROM type.
bool meantAsType(std::string_view option) {
  return option.size() > 1 && option[0] >= '0' && option[0] <= '9';
}

}  // namespace

std::string parseStopNote(std::string_view text, size_t stoppedAt, ParseError error) {
  const std::string_view tail = text.substr(0, text.find('\0'));
  const size_t at = std::min(stoppedAt, tail.size());
  // The word at the stop: an option with its keyword, or what stands there,
  // up to the next blank or option.
  size_t end = at < tail.size() && tail[at] == kSlash ? at + 1 : at;
  while (end < tail.size() && tail[end] == kBlank) ++end;
  while (end < tail.size() && tail[end] != kBlank && tail[end] != kSlash) ++end;
  // The whole word around it, when the stop lies inside one ("7" in "/27").
  size_t wordStart = at;
  while (wordStart > 0 && tail[wordStart - 1] != kBlank) --wordStart;
  const std::string_view word = tail.substr(at, end - at);
  const std::string_view around = tail.substr(wordStart, end - wordStart);

  std::string note = "the command line stops at ";
  // Appended piece by piece: a quote put before a temporary string trips a
  // false overlap warning in GCC 12's optimiser.
  if (word.empty()) {
    note += "its end";
  } else {
    note += '"';
    note += word;
    note += '"';
  }
  if (around != word && !around.empty()) {
    note += " in \"";
    note += around;
    note += '"';
  }
  if (const std::string_view option = optionWordAt(tail, at, error); meantAsType(option)) {
    note += ": \"";
    note += option;
    note += kNoSuchType;
    return note;
  }
  for (const StopReason& reason : kStopReasons) {
    if (reason.error == error) {
      note += ": ";
      note += reason.why;
    }
  }
  return note;
}

}  // namespace tavo
