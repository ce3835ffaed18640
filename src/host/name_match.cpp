/*
 * Judges DOS-style names by their text alone, without touching the disk. matchDosName picks from a
 * listing its caller supplies, while the other two split a path at either slash and look at its
 * last component or through its components. Case is folded for ASCII letters only, so other bytes
 * must match exactly.
 */
#include "host/name_match.h"

#include <algorithm>
#include <array>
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

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The digit of COMn and LPTn: 1 to 9, or the superscripts one to three.
bool isPortNumber(std::string_view digit) {
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}
}  // namespace

std::optional<std::string> matchDosName(std::string_view wanted, std::vector<std::string> names) {
  if (std::find(names.begin(), names.end(), wanted) != names.end()) return std::string(wanted);
  // Byte order puts capitals first, so for "readme" the entry "README" wins over "Readme" however
  // the directory was listed.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (equalIgnoringCase(name, wanted)) return name;
  }
  return std::nullopt;
}

bool isDeviceName(std::string_view name) {
  size_t start = name.size();
  while (start > 0 && !isSeparator(name[start - 1])) --start;
  std::string_view last = name.substr(start);
  // Without this, the cut at a colon below would reduce "c:nul" to "c" and miss the device.
  if (start == 0 && last.size() >= 2 && last[1] == ':') last.remove_prefix(2);  // a drive
  std::string_view base = last.substr(0, last.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  for (std::string_view device : kDevices) {
    if (equalIgnoringCase(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view port = base.substr(0, 3);
  // The rest is compared whole: "com1" leaves "1" and matches, "com10" leaves "10" and does not.
  return (equalIgnoringCase(port, "com") || equalIgnoringCase(port, "lpt")) &&
         isPortNumber(base.substr(3));
}

bool endsAComponentInDotOrSpace(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != ".." &&
        (part.back() == '.' || part.back() == ' ')) {
      return true;
    }
    // After the last component this passes the end, which stops the loop.
    start = end + 1;
  }
  return false;
}

}  // namespace tavo
