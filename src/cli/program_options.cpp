/*
 * Peels the program's leading long options off the argument list in one pass and leaves the rest
 * for the DOS command line. takeProgramOptions looks up each argument with findWord, attaches a
 * value where one is taken, checks it, and stops at the first argument that matches no row of
 * kWords. Rules on combinations wait until after that loop, since the words may come in any order.
 * Results gather in a local copy, so the caller's options and args change only once nothing can be
 * refused any more.
 */
#include "cli/program_options.h"

#include <cstddef>
#include <string_view>
#include <utility>

namespace tavo {

namespace {

// The values index the seen array of takeProgramOptions, which has one slot per row of kWords, so
// they must run from 0 without gaps.
enum class Word : uint8_t { Watch, Json, Timeout, Ports };

struct WordRow {
  std::string_view name;
  Word word;
  bool takesValue;
};

constexpr WordRow kWords[] = {
    {"--watch", Word::Watch, false},
    {"--json", Word::Json, true},
    {"--timeout", Word::Timeout, true},
    {"--ports", Word::Ports, false},
};

// The "=" form matches only rows that take a value, so "--watch=1" matches nothing and begins the
// DOS command line. "--json=" does match and yields an empty value, which is distinct from no
// inline value.
const WordRow* findWord(std::string_view arg, std::optional<std::string_view>& inlineValue) {
  for (const WordRow& row : kWords) {
    if (arg == row.name) return &row;
    if (row.takesValue && arg.size() > row.name.size() && arg.starts_with(row.name) &&
        arg[row.name.size()] == '=') {
      inlineValue = arg.substr(row.name.size() + 1);
      return &row;
    }
  }
  return nullptr;
}

// One of the program's words, never taken as another's value ("--json
// --watch" names no file).
bool isWord(std::string_view arg) {
  for (const WordRow& row : kWords) {
    if (arg == row.name) return true;
  }
  return false;
}

// SECONDS: digits, with up to three decimals after a point ("0.5", "30").
bool parseSeconds(std::string_view text, uint32_t& ms) {
  uint64_t whole = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so whole is at most 86400 before the next multiplication and a
    // long run of digits cannot overflow.
    if (whole > kLongestTimeoutMs / 1000) return false;
  }
  if (i == 0) return false;
  uint64_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    size_t digits = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (++digits > 3) return false;
      fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (digits == 0) return false;
    // Scales the fraction to milliseconds: "0.5" goes from 5 to 500, while "0.005" stays 5.
    for (; digits < 3; ++digits) fraction *= 10;
  }
  if (i != text.size()) return false;
  const uint64_t total = whole * 1000 + fraction;
  // The sum needs its own check: "86400.001" passes the digit loop but totals 86400001, and
  // "0.000" totals 0.
  if (total == 0 || total > kLongestTimeoutMs) return false;
  ms = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

bool takeProgramOptions(std::vector<std::string>& args, ProgramOptions& options,
                        std::string& refusal) {
  ProgramOptions taken;
  bool seen[std::size(kWords)] = {};
  size_t at = 0;
  while (at < args.size()) {
    std::optional<std::string_view> inlineValue;
    const WordRow* row = findWord(args[at], inlineValue);
    if (row == nullptr) break;
    const std::string name(row->name);
    bool& once = seen[static_cast<size_t>(row->word)];
    if (once) {
      refusal = name + " is given twice";
      return false;
    }
    once = true;
    ++at;
    std::optional<std::string> value;
    if (inlineValue) {
      value = std::string(*inlineValue);
    } else if (row->takesValue && at < args.size() && !isWord(args[at])) {
      // After --ports nothing else is read, so --json there may stand last.
      value = args[at++];
    }
    switch (row->word) {
      case Word::Watch:
      case Word::Ports:
        break;
      case Word::Json:
        if (value && value->empty()) {
          refusal = "--json needs a file name (- for standard output)";
          return false;
        }
        taken.json = value;
        // An empty string marks the missing value. It cannot be confused with an explicit empty
        // name, which was refused just above.
        if (!value) taken.json = std::string();  // settled below: --ports alone may leave it out
        break;
      case Word::Timeout: {
        uint32_t ms = 0;
        if (!value || !parseSeconds(*value, ms)) {
          refusal = "--timeout needs a number of seconds, more than 0 and at most 86400 (" +
                    std::string(value ? "\"" + *value + "\"" : "none") + " given)";
          return false;
        }
        taken.timeoutMs = ms;
        break;
      }
    }
  }
  const auto given = [&seen](Word word) { return seen[static_cast<size_t>(word)]; };
  if (given(Word::Watch)) taken.mode = ProgramMode::Watch;
  if (given(Word::Ports)) {
    taken.mode = ProgramMode::Ports;
    if (given(Word::Watch) || given(Word::Timeout)) {
      refusal = "--ports goes only with --json";
      return false;
    }
    if (at != args.size()) {
      refusal = "--ports takes no other arguments (\"" + args[at] + "\" given)";
      return false;
    }
    if (taken.json && taken.json->empty()) taken.json->push_back('-');
  } else if (taken.json && taken.json->empty()) {
    refusal = "--json needs a file name (- for standard output)";
    return false;
  }
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));
  options = std::move(taken);
  return true;
}

}  // namespace tavo
