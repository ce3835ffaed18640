/*
 * Turns Windows' device records into a list of serial line facts sorted by COM number.
 * serialLineFacts drives the work through a DeviceTable: it takes the device ids, keeps those with
 * a COM name, and decodes each id with usbIdentityOfInstance. For USB lines it then climbs the
 * parents to complete the serial number and interface. SetupApiTable is the table backed by the
 * system; it takes its device list once, in its constructor, and looks up texts and parents on
 * request. systemSerialLines joins the two for one call.
 */
#include "port/system/win32_serial_lines.h"

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <map>
#include <utility>

#include "os/win32_text.h"

namespace tavo {

namespace {

// The system's own keys, written out here rather than defined through
// initguid.h: the Ports device class, the COM port device interface, and a
// device's description as its bus reports it.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
constexpr DEVPROPKEY kBusReportedDescription = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// A composite device's interface sits below the device; FTDI's bus below
// the interface or the device. No serial line is deeper than that.
constexpr int kParentsLookedAt = 3;

// Folds only A to Z, so the result does not depend on the locale; other characters must match
// exactly.
bool sameText(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps empty parts, so the result has one part more than there are separators, and an empty text
// gives one empty part. The views point into `text`, which must outlive them.
std::vector<std::wstring_view> split(std::wstring_view text, wchar_t by) {
  std::vector<std::wstring_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(by, start);
    parts.push_back(text.substr(start, end == std::wstring_view::npos ? end : end - start));
    if (end == std::wstring_view::npos) return parts;
    start = end + 1;
  }
}

// "VID_0403" with key "VID_" and 4 digits: 0x0403.
bool hexField(std::wstring_view field, std::wstring_view key, size_t digits, uint32_t& value) {
  // The length must match exactly, so "VID_403" or "VID_04030" is refused rather than read in
  // part.
  if (field.size() != key.size() + digits || !sameText(field.substr(0, key.size()), key)) {
    return false;
  }
  value = 0;
  for (wchar_t c : field.substr(key.size())) {
    uint32_t digit = 0;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<uint32_t>(c - L'0');
    } else if (c >= L'a' && c <= L'f') {
      digit = static_cast<uint32_t>(c - L'a' + 10);
    } else if (c >= L'A' && c <= L'F') {
      digit = static_cast<uint32_t>(c - L'A' + 10);
    } else {
      return false;
    }
    // For "0403" the value runs 0, 4, 64, 1027, which is 0x0403. The callers' digit counts, 4 and
    // 2, keep it within the 16 and 8 bits they cast it to.
    value = value * 16 + digit;
  }
  return true;
}

// Skips the three letters "COM", which serialLineFacts has checked before. Reading stops at the
// first character that is no digit; with no digits at all the number is 0.
int comNumber(const std::string& node) {
  int number = 0;
  for (size_t i = 3; i < node.size() && node[i] >= '0' && node[i] <= '9'; ++i) {
    number = number * 10 + (node[i] - '0');
  }
  return number;
}

std::string utf8(const std::optional<std::wstring>& text) {
  return text ? utf8FromWide(*text) : std::string();
}

}  // namespace

// Works on the text of the id alone, so it serves for a line's own id and for its parents' ids
// alike.
std::optional<UsbIdentity> usbIdentityOfInstance(std::wstring_view instanceId) {
  const std::vector<std::wstring_view> parts = split(instanceId, L'\\');
  // An instance id is bus, device and instance: "USB", "VID_0403&PID_6001" and "A50285BI".
  if (parts.size() != 3) return std::nullopt;
  const bool usb = sameText(parts[0], L"USB");
  const bool ftdi = sameText(parts[0], L"FTDIBUS");
  if (!usb && !ftdi) return std::nullopt;
  // USB: VID_xxxx&PID_xxxx[&MI_xx]; FTDI's bus: VID_xxxx+PID_xxxx+SERIAL, the
  // port's letter (A for the first) after the adapter's serial number.
  const std::vector<std::wstring_view> fields = split(parts[1], usb ? L'&' : L'+');
  UsbIdentity identity;
  uint32_t vendor = 0;
  uint32_t product = 0;
  if (fields.size() < 2 || !hexField(fields[0], L"VID_", 4, vendor) ||
      !hexField(fields[1], L"PID_", 4, product)) {
    return std::nullopt;
  }
  identity.vendorId = static_cast<uint16_t>(vendor);
  identity.productId = static_cast<uint16_t>(product);
  if (usb) {
    uint32_t interface = 0;
    // With an MI_ field the last part identifies the interface, not the adapter, so it is not
    // taken as a serial number; serialLineFacts gets that from the parent.
    if (fields.size() >= 3 && hexField(fields[2], L"MI_", 2, interface)) {
      identity.interfaceNumber = static_cast<uint8_t>(interface);
    } else if (parts[2].find(L'&') == std::wstring_view::npos) {
      // A device without a serial number gets an id made up by Windows
      // ("5&2f1e3a&0&2"); any other is the serial number.
      identity.serial = utf8FromWide(parts[2]);
    }
    return identity;
  }
  // "VID_0403+PID_6001+A50285BIA" gives serial "A50285BI" and interface 0; a final B would give
  // interface 1. At least two characters are required, so that cutting the letter off never leaves
  // an empty serial.
  if (fields.size() >= 3 && fields[2].size() >= 2) {
    const wchar_t letter = fields[2].back();
    if (letter >= L'A' && letter <= L'Z') {
      identity.serial = utf8FromWide(fields[2].substr(0, fields[2].size() - 1));
      identity.interfaceNumber = static_cast<uint8_t>(letter - L'A');
    } else {
      // Without a capital letter at the end there is no port letter to cut off: the whole field is
      // the serial and the interface stays unset.
      identity.serial = utf8FromWide(fields[2]);
    }
  }
  return identity;
}

// Relies on the table listing each device once, as no duplicates are removed here.
std::vector<SerialLineFacts> serialLineFacts(DeviceTable& table) {
  std::vector<SerialLineFacts> lines;
  for (const std::wstring& id : table.serialDevices()) {
    const std::optional<std::wstring> port = table.text(id, DeviceText::PortName);
    // The Ports class holds printer ports too.
    if (!port || port->size() < 4 || !sameText(std::wstring_view(*port).substr(0, 3), L"COM")) {
      continue;
    }
    SerialLineFacts line;
    line.node = utf8FromWide(*port);
    line.holdersKnown = false;  // Windows does not tell who has a port open
    line.friendlyName = utf8(table.text(id, DeviceText::FriendlyName));
    line.driver = utf8(table.text(id, DeviceText::Service));
    // Stays empty for a port on another bus, and then line.usb is left unset.
    std::optional<UsbIdentity> usb = usbIdentityOfInstance(id);
    if (usb) {
      // The serial number (and the interface) of one interface of a
      // composite device, or of a line on FTDI's bus, is the USB device's
      // above it, with the same ids.
      std::optional<std::wstring> above = table.parent(id);
      // An FTDI line on a composite device takes two steps: from the FTDIBUS id to the MI_xx
      // interface, then to the device that holds the serial number.
      for (int depth = 0; above && depth < kParentsLookedAt; ++depth) {
        const std::optional<UsbIdentity> parent = usbIdentityOfInstance(*above);
        // Different ids mean the climb has left the adapter, for instance to the hub it is plugged
        // into, whose serial number must not be taken for the line's.
        if (!parent || parent->vendorId != usb->vendorId || parent->productId != usb->productId) {
          break;
        }
        // The MI_xx number replaces an interface derived from FTDI's port letter.
        if (parent->interfaceNumber) usb->interfaceNumber = parent->interfaceNumber;
        // A parent that is itself an interface does not end the climb; the device's own serial
        // number is still above it.
        if (!parent->serial.empty() && !parent->interfaceNumber) {
          usb->serial = parent->serial;
          break;
        }
        above = table.parent(*above);
      }
      usb->manufacturer = utf8(table.text(id, DeviceText::Manufacturer));
      usb->product = utf8(table.text(id, DeviceText::BusDescription));
      line.usb = std::move(usb);
    }
    lines.push_back(std::move(line));
  }
  // Sorts by number, so COM10 comes after COM9, where sorting as text would put it before. Lines
  // with equal numbers keep the table's order.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return comNumber(a.node) < comNumber(b.node);
  });
  return lines;
}

namespace {

// The Plug and Play manager's answers, read without opening any device.
class SetupApiTable final : public DeviceTable {
 public:
  SetupApiTable() {
    sets_[0] = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    // DIGCF_DEVICEINTERFACE makes the GUID count as an interface class; without it, it would be
    // read as a setup class. This second set adds COM ports whose drivers are installed under
    // another class.
    sets_[1] = ::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    for (HDEVINFO set : sets_) {
      // A failed query leaves only its own set out; devices from the other are still listed.
      if (set == INVALID_HANDLE_VALUE) continue;
      SP_DEVINFO_DATA data{};
      // SetupAPI checks cbSize to know the structure's layout and fails the call if it is not set.
      data.cbSize = sizeof data;
      for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1];
        if (!::SetupDiGetDeviceInstanceIdW(set, &data, id, MAX_DEVICE_ID_LEN + 1, nullptr)) {
          continue;
        }
        // A device in both sets is kept once, with the handle of the first set, because emplace
        // does not replace an existing key.
        if (devices_.emplace(id, Known{set, data}).second) order_.emplace_back(id);
      }
    }
  }
  ~SetupApiTable() override {
    for (HDEVINFO set : sets_) {
      if (set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set);
    }
  }
  SetupApiTable(const SetupApiTable&) = delete;
  SetupApiTable& operator=(const SetupApiTable&) = delete;

  std::vector<std::wstring> serialDevices() override { return order_; }

  // Answers only for ids that serialDevices returned; a parent's id is normally not among them and
  // gives none.
  std::optional<std::wstring> text(const std::wstring& instanceId, DeviceText what) override {
    auto found = devices_.find(instanceId);
    if (found == devices_.end()) return std::nullopt;
    Known& known = found->second;
    switch (what) {
      case DeviceText::PortName:
        return portName(known);
      case DeviceText::FriendlyName:
        return registryText(known, SPDRP_FRIENDLYNAME);
      case DeviceText::Service:
        return registryText(known, SPDRP_SERVICE);
      case DeviceText::Manufacturer:
        return registryText(known, SPDRP_MFG);
      case DeviceText::BusDescription:
        return propertyText(known, kBusReportedDescription);
    }
    return std::nullopt;
  }

  // Asks the configuration manager directly instead of devices_, so it also works for ids that an
  // earlier call of parent returned.
  std::optional<std::wstring> parent(const std::wstring& instanceId) override {
    DEVINST node = 0;
    DEVINST above = 0;
    if (::CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(instanceId.c_str()),
                             CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS ||
        ::CM_Get_Parent(&above, node, 0) != CR_SUCCESS) {
      return std::nullopt;
    }
    wchar_t id[MAX_DEVICE_ID_LEN + 1];
    if (::CM_Get_Device_IDW(above, id, MAX_DEVICE_ID_LEN + 1, 0) != CR_SUCCESS) return std::nullopt;
    return std::wstring(id);
  }

 private:
  // `data` is only valid together with the set it came from, so the sets stay open until the table
  // is destroyed.
  struct Known {
    HDEVINFO set;
    SP_DEVINFO_DATA data;
  };

  // `bytes` counts bytes, not characters. Registry strings may be stored with or without a closing
  // null, so trailing nulls are stripped.
  static std::optional<std::wstring> fromBuffer(const std::vector<BYTE>& buffer, DWORD bytes) {
    std::wstring text(reinterpret_cast<const wchar_t*>(buffer.data()), bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
  }

  static std::optional<std::wstring> registryText(Known& known, DWORD property) {
    DWORD type = 0;
    DWORD needed = 0;
    ::SetupDiGetDeviceRegistryPropertyW(known.set, &known.data, property, &type, nullptr, 0,
                                        &needed);
    // The first call passes no buffer and is expected to fail; only the size it reports matters,
    // and 0 means the device has no such property.
    if (needed == 0) return std::nullopt;
    std::vector<BYTE> buffer(needed);
    if (!::SetupDiGetDeviceRegistryPropertyW(known.set, &known.data, property, &type, buffer.data(),
                                             needed, &needed) ||
        type != REG_SZ) {
      return std::nullopt;
    }
    return fromBuffer(buffer, needed);
  }

  // Asks twice, as registryText does, but through the property keys, since the description
  // reported on the bus has no SPDRP_ code.
  static std::optional<std::wstring> propertyText(Known& known, const DEVPROPKEY& key) {
    DEVPROPTYPE type = 0;
    DWORD needed = 0;
    ::SetupDiGetDevicePropertyW(known.set, &known.data, &key, &type, nullptr, 0, &needed, 0);
    if (needed == 0) return std::nullopt;
    std::vector<BYTE> buffer(needed);
    if (!::SetupDiGetDevicePropertyW(known.set, &known.data, &key, &type, buffer.data(), needed,
                                     &needed, 0) ||
        type != DEVPROP_TYPE_STRING) {
      return std::nullopt;
    }
    return fromBuffer(buffer, needed);
  }

  static std::optional<std::wstring> portName(Known& known) {
    HKEY key = ::SetupDiOpenDevRegKey(known.set, &known.data, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                      KEY_QUERY_VALUE);
    // This function reports failure with INVALID_HANDLE_VALUE, not with a null key.
    if (key == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD type = 0;
    DWORD bytes = 0;
    std::optional<std::wstring> name;
    if (::RegQueryValueExW(key, L"PortName", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        type == REG_SZ && bytes > 0) {
      std::vector<BYTE> buffer(bytes);
      // If the value has grown since its size was asked, this call fails and the name stays empty,
      // so the line is left out of the listing.
      if (::RegQueryValueExW(key, L"PortName", nullptr, &type, buffer.data(), &bytes) ==
          ERROR_SUCCESS) {
        name = fromBuffer(buffer, bytes);
      }
    }
    ::RegCloseKey(key);
    return name;
  }

  HDEVINFO sets_[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
  std::map<std::wstring, Known> devices_;
  // The order of enumeration, kept apart because the map sorts its keys by id.
  std::vector<std::wstring> order_;
};

}  // namespace

// Queries the system afresh on each call, so adapters plugged in or removed since the last call
// are accounted for. The facts hold their own strings and outlive the table.
std::vector<SerialLineFacts> systemSerialLines() {
  SetupApiTable table;
  return serialLineFacts(table);
}

}  // namespace tavo
