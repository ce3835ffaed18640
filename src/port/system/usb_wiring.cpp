/*
 * Ties listed lines to USB identities in both directions. resolveUsbLine goes from an identity to
 * a line's index and accepts only a single match; identityWiring goes from a line to an identity
 * that picks it alone in the list. Both count through matching, so they agree on what is
 * ambiguous.
 */
#include "port/system/usb_wiring.h"

#include <cstdint>
#include <optional>
#include <string>

#include "host/note_text.h"
#include "port/system/port_list.h"

namespace tavo {

namespace {

std::vector<size_t> matching(const UsbWanted& wanted, std::span<const SerialLineFacts> lines) {
  std::vector<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (usbMatches(wanted, lines[i])) found.push_back(i);
  }
  return found;
}

std::string named(std::span<const SerialLineFacts> lines, const std::vector<size_t>& which) {
  std::string text;
  for (const size_t i : which) text += (text.empty() ? "" : "; ") + shownLine(lines, i);
  return text;
}

}  // namespace

bool usbMatches(const UsbWanted& wanted, const SerialLineFacts& line) {
  if (!line.usb) return false;
  const UsbIdentity& usb = *line.usb;
  if (usb.vendorId != wanted.vendorId || usb.productId != wanted.productId) return false;
  if (wanted.serial && *wanted.serial != usb.serial) return false;
  // An unset number accepts any interface; a set one refuses a line whose interface is unknown.
  return !wanted.interfaceNumber || wanted.interfaceNumber == usb.interfaceNumber;
}

// refusal is written only when nothing is returned; after a single match it keeps its old content.
std::optional<size_t> resolveUsbLine(std::string_view value, const UsbWanted& wanted,
                                     std::span<const SerialLineFacts> lines, std::string& refusal) {
  const std::vector<size_t> found = matching(wanted, lines);
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    std::vector<size_t> usb;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].usb) usb.push_back(i);
    }
    refusal = quoted(value) + ": no USB serial line of this machine matches";
    refusal += usb.empty() ? " (none is present)" : "; present: " + named(lines, usb);
  } else {
    refusal =
        quoted(value) + ": " + std::to_string(found.size()) +
        " USB serial lines match (add SERIAL or INTERFACE to pick one): " + named(lines, found);
  }
  return std::nullopt;
}

std::optional<std::string> identityWiring(std::span<const SerialLineFacts> lines, size_t index) {
  const SerialLineFacts& line = lines[index];
  if (!line.usb) return std::nullopt;
  UsbWanted wanted;
  wanted.vendorId = line.usb->vendorId;
  wanted.productId = line.usb->productId;
  // An empty serial stays unset and so matches any serial, not just adapters without one.
  if (!line.usb->serial.empty()) wanted.serial = line.usb->serial;
  // Captures wanted by reference, so the second call sees the interface number added below: two
  // lines of one adapter on interfaces 0 and 1 count as 2 at first, then as 1.
  const auto alone = [&] { return matching(wanted, lines).size() == 1; };
  if (alone()) return usbWiringText(wanted);
  if (!line.usb->interfaceNumber) return std::nullopt;
  wanted.interfaceNumber = line.usb->interfaceNumber;
  if (alone()) return usbWiringText(wanted);
  return std::nullopt;
}

}  // namespace tavo
