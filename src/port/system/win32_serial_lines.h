// The serial lines of a Windows machine as facts (serial_lines.h), from the
// Plug and Play manager: every present device of the Ports class or with
// the COM port interface, its COM name from the "PortName" value of its
// hardware key, the friendly name and driver (service) Windows keeps for
// it, and for a USB adapter the vendor and product ids, serial number and
// interface read from its instance id (and its parents' ids, where the
// line is one interface of a composite device or on FTDI's own bus). No
// port is opened: opening a serial port raises DTR and RTS, which resets
// many boards.
//
// What a wiring names on Windows: TAVO_COMn holds a COM name ("COM3") or a
// device path ("\\.\COM12"); unset, COMn itself.
//
// The system's calls sit behind DeviceTable, so that the reading of the
// ids can be tested on any device a test describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/system/serial_lines.h"

namespace tavo {

// A text the Plug and Play manager keeps for a device.
enum class DeviceText : uint8_t {
  PortName,        // "PortName" in the device's hardware key: COM3
  FriendlyName,    // "USB Serial Port (COM3)"
  Service,         // the driver's service: FTSER2K, usbser, Serial
  Manufacturer,    // the driver's word for the maker
  BusDescription,  // what the device reports of itself on its bus (a USB product string)
};

// What the listing asks of the system. Ids are device instance ids
// (USB\VID_0403&PID_6001\A50285BI); texts are UTF-16 as the system holds them.
class DeviceTable {
 public:
  virtual ~DeviceTable() = default;
  // The present serial devices, each once, in the system's order.
  virtual std::vector<std::wstring> serialDevices() = 0;
  // None when the device has no such text.
  virtual std::optional<std::wstring> text(const std::wstring& instanceId, DeviceText what) = 0;
  // The device above it (a composite device above its interface, a USB
  // device above FTDI's bus); none at the top or when unknown.
  virtual std::optional<std::wstring> parent(const std::wstring& instanceId) = 0;
};

// What an instance id alone says of a USB device: the ids, the serial
// number where the id carries one, the interface (MI_xx, or FTDI's port
// letter). None for a device on any other bus (ACPI\PNP0501\1).
std::optional<UsbIdentity> usbIdentityOfInstance(std::wstring_view instanceId);

// Every serial line the table describes with a COM name, by COM number.
std::vector<SerialLineFacts> serialLineFacts(DeviceTable& table);

// The machine's own serial lines, from SetupAPI and CfgMgr.
std::vector<SerialLineFacts> systemSerialLines();

}  // namespace tavo
