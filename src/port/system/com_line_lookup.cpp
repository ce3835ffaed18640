/*
 * Matches names by taking the device prefix off both sides and comparing the rest letter by
 * letter; whether an unlisted name exists is left to the function given at construction.
 */
#include "port/system/com_line_lookup.h"

#include <string>
#include <utility>

namespace tavo {

namespace {

constexpr std::string_view kDeviceNamespace = "\\\\.\\";

// Folds only a to z, so the result does not depend on the locale as std::toupper's would.
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view comNameOf(std::string_view path) {
  if (path.starts_with(kDeviceNamespace)) path.remove_prefix(kDeviceNamespace.size());
  return path;
}

std::optional<size_t> ComLineLookup::lineNamedBy(std::string_view path,
                                                 std::span<const SerialLineFacts> lines) {
  const std::string_view name = comNameOf(path);
  // The first match wins, and the index returned counts within the span passed in.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (sameName(name, comNameOf(lines[i].node))) return i;
  }
  return std::nullopt;
}

bool ComLineLookup::exists(std::string_view path) {
  // An empty function counts as "not there"; calling it would throw std::bad_function_call.
  return present_ && present_(comNameOf(path));
}

std::string ComLineLookup::unsetWiring(int com) {
  return "COM" + std::to_string(com);
}

std::string ComLineLookup::noLinesFound() {
  return "No serial lines found: Windows lists no device of the Ports class (an adapter shows "
         "there once its driver is installed: see Device Manager)";
}

std::string ComLineLookup::notAListedLine() {
  return "not a serial line that Windows lists";
}

}  // namespace tavo
