#include "host/name_match.h"

#include <algorithm>
#include <cstddef>

namespace tavo {

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> matchDosName(std::string_view wanted, std::vector<std::string> names) {
  if (std::find(names.begin(), names.end(), wanted) != names.end()) return std::string(wanted);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (equalIgnoringCase(name, wanted)) return name;
  }
  return std::nullopt;
}

}  // namespace tavo
