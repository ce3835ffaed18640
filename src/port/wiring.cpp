#include "port/wiring.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavo {

namespace {

// Built by appending: a quote put before a temporary string trips a false
// overlap warning in GCC 12's optimiser.
std::string quoted(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q += '"';
  q.append(text);
  q += '"';
  return q;
}

constexpr char kSeparator = ',';

// Where the kind of a line is named: a prefix of the value.
struct KindPrefix {
  std::string_view prefix;
  WiringKind kind;
};
constexpr KindPrefix kKinds[] = {
    {"sim:", WiringKind::Simulator},
    {"rfc2217://", WiringKind::Rfc2217},
    {"tcp://", WiringKind::RawTcp},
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

bool parseHostPort(const std::string& text, std::string& host, std::string& port) {
  size_t colon = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1 || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.find_first_of("[]/") != std::string::npos) return false;
  }
  port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long number = std::stoul(port);
  return number >= 1 && number <= 65'535;
}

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
    refusal = quoted(value) + ": no device path before the suffixes";
    return false;
  }
  const bool network = parsed.kind == WiringKind::Rfc2217 || parsed.kind == WiringKind::RawTcp;
  if (network && !parseHostPort(parsed.path, parsed.host, parsed.port)) {
    refusal = quoted(value) + ": " + quoted(parsed.path) +
              " is not HOST:PORT (HOST a name, an IPv4 address or a bracketed IPv6 address, "
              "PORT from 1 to 65535)";
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const Suffix* found = nullptr;
    for (const Suffix& s : kSuffixes) {
      if (parts[i] == s.text) found = &s;
    }
    if (!found) {
      refusal = quoted(value) + ": unknown wiring suffix " + quoted("," + parts[i]) +
                " (known: " + knownSuffixes() + ")";
      return false;
    }
    parsed.options.*(found->flag) = true;
  }
  wiring = std::move(parsed);
  return true;
}

}  // namespace tavo
