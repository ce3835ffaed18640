/*
 * Collects the device numbers that count as consoles into one list without duplicates, and tests a
 * number against it. Text from the tree is cut into views by linesOf and fieldsOf, candidates pass
 * through parseDeviceNumber, and add drops failed parses and repeats. A source that cannot be read
 * adds nothing, so the list holds at least its fixed first entry.
 */
#include "port/system/system_console.h"

#include <algorithm>
#include <string>

namespace tavo {

namespace {

constexpr DeviceNumber kDevConsole{5, 1};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// The fields of a line, split at blanks.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isBlank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !isBlank(line[end])) ++end;
    // After trailing blanks end equals at; the test keeps that empty field out, so back() is a
    // real word.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool parseNumber(std::string_view text, uint32_t& value) {
  // At most nine digits: 999999999 still fits in 32 bits, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

void add(std::vector<DeviceNumber>& numbers, std::optional<DeviceNumber> number) {
  if (number && std::find(numbers.begin(), numbers.end(), *number) == numbers.end()) {
    numbers.push_back(*number);
  }
}

}  // namespace

std::optional<DeviceNumber> parseDeviceNumber(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DeviceNumber number;
  // A second colon lands in the minor part, where it is no digit, so "4:64:1" gives nothing.
  if (!parseNumber(text.substr(0, colon), number.major) ||
      !parseNumber(text.substr(colon + 1), number.minor)) {
    return std::nullopt;
  }
  return number;
}

std::vector<DeviceNumber> systemConsoles(SystemTree& tree) {
  std::vector<DeviceNumber> numbers{kDevConsole};
  // "ttyS0                -W- (EC p a)    4:64"
  if (const auto consoles = tree.readAttribute("/proc/consoles")) {
    for (std::string_view line : linesOf(*consoles)) {
      const std::vector<std::string_view> fields = fieldsOf(line);
      // Taken from the end because the flags can hold blanks: the sample line splits into six
      // fields.
      if (!fields.empty()) add(numbers, parseDeviceNumber(fields.back()));
    }
  }
  // "tty0 ttyS0": names in /sys/class/tty, each with its "dev".
  if (const auto active = tree.readAttribute("/sys/class/tty/console/active")) {
    for (std::string_view name : fieldsOf(*active)) {
      // The name becomes part of a path, so one that could lead out of the class directory is
      // skipped.
      if (name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
      if (const auto dev = tree.readAttribute("/sys/class/tty/" + std::string(name) + "/dev")) {
        add(numbers, parseDeviceNumber(*dev));
      }
    }
  }
  return numbers;
}

bool isSystemConsole(std::span<const DeviceNumber> consoles, DeviceNumber device) {
  return std::find(consoles.begin(), consoles.end(), device) != consoles.end();
}

}  // namespace tavo
