// The command-line parser on any command tail: any bytes, any length, and the
// same bytes cut to the 126 characters that a DOS command tail holds. Whatever
// the input, the parse ends in success or one parse error, and the fields it
// sets stay in the ranges that every later step relies on. The same holds with
// the first word read as a path as the shell writes it, on a host where every
// name is a file; on one where none is, the result is the plain parse's. A
// violation traps, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "settings/settings_record.h"
#include "support/memory_host.h"

namespace {

using tavo::ParseError;
using tavo::SettingsRecord;

constexpr size_t kTailLimit = 126;  // a DOS command tail: 127 bytes at PSP 81h, the last one CR

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool isKnownError(ParseError error) {
  switch (error) {
    case ParseError::IllegalParameter:
    case ParseError::MultipleEprom:
    case ParseError::Syntax:
    case ParseError::MultiplePort:
    case ParseError::MultipleCommand:
    case ParseError::CommandAndFileName:
      return true;
  }
  return false;
}

bool isPortValue(tavo::PortField port) {
  return port == 0 || port == tavo::kCom1 || port == tavo::kCom2 || port == tavo::kCom3 ||
         port == tavo::kCom4;
}

struct Parsed {
  std::optional<ParseError> error;
  SettingsRecord record;
  bool mirrorMode = false;
};

Parsed parse(std::string_view tail) {
  Parsed out;
  out.error = tavo::parseCommandLine(tail, out.record, out.mirrorMode);
  return out;
}

bool sameRecord(const SettingsRecord& a, const SettingsRecord& b) {
  return a.port == b.port && a.fileName == b.fileName && a.nameLength == b.nameLength &&
         a.command == b.command && a.reserved == b.reserved && a.epromType == b.epromType;
}

void checkFields(const Parsed& p) {
  if (p.error) require(isKnownError(*p.error));
  const SettingsRecord& r = p.record;
  require(r.nameLength <= tavo::kFileNameField);
  // The name field starts zero and only the name is written into it: a byte
  // set past the name is a write beyond the token.
  for (size_t i = r.nameLength; i < tavo::kFileNameField; ++i) require(r.fileName[i] == 0);
  for (size_t i = 0; i < r.nameLength; ++i) {
    const uint8_t c = r.fileName[i];
    require(c != 0 && c != ' ' && c != '/');
  }
  require(r.epromType <= tavo::kLastEpromType);
  require(isPortValue(r.port));
  require(r.command <= tavo::kHelp);
  require(r.reserved == 0);
}

// Every name is a file, or none is.
class AnswerHost : public tavo::MemoryHost {
 public:
  explicit AnswerHost(bool every) : every_(every) {}
  bool fileExists(std::string_view) override { return every_; }

 private:
  bool every_;
};

void checkShellPath(std::string_view tail, const Parsed& plain) {
  for (const bool every : {true, false}) {
    AnswerHost host(every);
    Parsed p;
    size_t stoppedAt = 0;
    tavo::FirstWord first;
    p.error = tavo::parseShellCommandLine(tail, host, p.record, p.mirrorMode, stoppedAt, first);
    checkFields(p);
    if (p.error) require(stoppedAt <= tail.size());
    const std::string note = tavo::shellPathNote(tail, first);
    require(note.empty() ==
            (first.path == tavo::ShellPath::NotTried || first.path == tavo::ShellPath::Taken));
    if (first.path != tavo::ShellPath::Taken) {
      require(p.error == plain.error);
      require(sameRecord(p.record, plain.record));
      require(p.mirrorMode == plain.mirrorMode);
    }
    if (!every) require(first.path != tavo::ShellPath::Taken);
  }
}

void checkTail(std::string_view tail) {
  const Parsed p = parse(tail);
  checkFields(p);
  checkShellPath(tail, p);

  // A NUL ends the tail: what lies behind it changes nothing.
  const size_t nul = tail.find('\0');
  if (nul != std::string_view::npos) {
    const Parsed upToNul = parse(tail.substr(0, nul));
    require(upToNul.error == p.error);
    require(sameRecord(upToNul.record, p.record));
    require(upToNul.mirrorMode == p.mirrorMode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view tail(reinterpret_cast<const char*>(data), size);
  checkTail(tail);
  if (tail.size() > kTailLimit) checkTail(tail.substr(0, kTailLimit));
  return 0;
}
