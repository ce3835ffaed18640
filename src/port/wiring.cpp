#include "port/wiring.h"

#include <vector>

namespace tavo {

namespace {

constexpr char kSeparator = ',';

// Where the kind of a line is named: a prefix of the value.
struct KindPrefix {
  std::string_view prefix;
  WiringKind kind;
};
constexpr KindPrefix kKinds[] = {
    {"sim:", WiringKind::Simulator},
};

// The suffixes, as written after the comma, and what each sets.
struct Suffix {
  std::string_view text;
  bool WiringOptions::*flag;
};
constexpr Suffix kSuffixes[] = {
    {"dsr=dtr", &WiringOptions::dsrFollowsDtr},
};

std::string knownSuffixes() {
  std::string text;
  for (const Suffix& s : kSuffixes) {
    if (!text.empty()) text += ", ";
    text += "\"," + std::string(s.text) + "\"";
  }
  return text;
}

// Splits at single commas; a doubled comma is one comma of the part.
std::vector<std::string> splitParts(std::string_view value) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != kSeparator) {
      parts.back() += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == kSeparator) {
      parts.back() += kSeparator;
      ++i;
    } else {
      parts.emplace_back();
    }
  }
  return parts;
}

}  // namespace

bool parseWiring(std::string_view value, Wiring& wiring, std::string& refusal) {
  std::vector<std::string> parts = splitParts(value);
  Wiring parsed;
  parsed.path = std::move(parts.front());
  for (const KindPrefix& k : kKinds) {
    if (parsed.path.rfind(k.prefix, 0) == 0) {
      parsed.kind = k.kind;
      parsed.path.erase(0, k.prefix.size());
      break;
    }
  }
  if (parsed.kind == WiringKind::Device && parsed.path.empty()) {
    refusal = "\"" + std::string(value) + "\": no device path before the suffixes";
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const Suffix* found = nullptr;
    for (const Suffix& s : kSuffixes) {
      if (parts[i] == s.text) found = &s;
    }
    if (!found) {
      refusal = "\"" + std::string(value) + "\": unknown wiring suffix \"," + parts[i] +
                "\" (known: " + knownSuffixes() + ")";
      return false;
    }
    parsed.options.*(found->flag) = true;
  }
  wiring = std::move(parsed);
  return true;
}

}  // namespace tavo
