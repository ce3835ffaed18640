// The facts of Windows' serial lines, read from the Plug and Play manager's
// texts and ids: here from a table the test describes, which fails loudly
// when asked about a device it does not have. The machine's own table
// (SetupAPI) is run end to end, by tavo.exe --ports (win_e2e_test.py).
#include "port/system/win32_serial_lines.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/win32_text.h"

namespace tavo {
namespace {

struct FakeDevice {
  std::map<DeviceText, std::wstring> texts;
  std::optional<std::wstring> parent;
};

// The devices a test describes: those listed as serial devices, and those
// above them. Any question about another device is a failure.
class LoudDeviceTable final : public DeviceTable {
 public:
  void list(const std::wstring& id, FakeDevice device) {
    listed_.push_back(id);
    known_[id] = std::move(device);
  }
  void above(const std::wstring& id, FakeDevice device) { known_[id] = std::move(device); }

  std::vector<std::wstring> serialDevices() override { return listed_; }
  std::optional<std::wstring> text(const std::wstring& id, DeviceText what) override {
    auto found = known_.find(id);
    if (found == known_.end()) {
      ADD_FAILURE() << "a text asked of a device the system does not have";
      return std::nullopt;
    }
    auto text = found->second.texts.find(what);
    if (text == found->second.texts.end()) return std::nullopt;
    return text->second;
  }
  std::optional<std::wstring> parent(const std::wstring& id) override {
    auto found = known_.find(id);
    if (found == known_.end()) {
      ADD_FAILURE() << "the parent asked of a device the system does not have";
      return std::nullopt;
    }
    return found->second.parent;
  }

 private:
  std::vector<std::wstring> listed_;
  std::map<std::wstring, FakeDevice> known_;
};

UsbIdentity usb(uint16_t vendor, uint16_t product, std::string serial,
                std::optional<uint8_t> interface, std::string manufacturer = {},
                std::string productText = {}) {
  UsbIdentity identity;
  identity.vendorId = vendor;
  identity.productId = product;
  identity.serial = std::move(serial);
  identity.interfaceNumber = interface;
  identity.manufacturer = std::move(manufacturer);
  identity.product = std::move(productText);
  return identity;
}

TEST(Win32SerialLines, AnInstanceIdSaysWhatItCanOfAUsbDevice) {
  const std::pair<const wchar_t*, std::optional<UsbIdentity>> cases[] = {
      {L"USB\\VID_0403&PID_6001\\A50285BI", usb(0x0403, 0x6001, "A50285BI", std::nullopt)},
      // One interface of a composite device: the serial is its parent's.
      {L"USB\\VID_2341&PID_0043&MI_00\\6&3A757EEC&0&0000", usb(0x2341, 0x0043, "", 0)},
      // FTDI's bus: the adapter's serial with the port's letter after it.
      {L"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", usb(0x0403, 0x6001, "A50285BI", 0)},
      {L"FTDIBUS\\VID_0403+PID_6010+FT1234XYB\\0000", usb(0x0403, 0x6010, "FT1234XY", 1)},
      // No serial number: Windows makes up an id with "&" in it.
      {L"USB\\VID_1A86&PID_7523\\5&2F1E3A&0&2", usb(0x1a86, 0x7523, "", std::nullopt)},
      {L"usb\\vid_10c4&pid_ea60\\0001", usb(0x10c4, 0xea60, "0001", std::nullopt)},
      {L"ACPI\\PNP0501\\1", std::nullopt},
      {L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1&0", std::nullopt},
      {L"USB\\VID_04XZ&PID_6001\\A50285BI", std::nullopt},
      {L"USB\\ROOT_HUB30\\4&1F9E0B6&0&0", std::nullopt},
      {L"USB\\VID_0403&PID_6001", std::nullopt},
  };
  for (const auto& [id, identity] : cases) {
    const std::optional<UsbIdentity> got = usbIdentityOfInstance(id);
    EXPECT_EQ(got, identity) << utf8FromWide(id);
  }
}

TEST(Win32SerialLines, NoDeviceIsNoLine) {
  LoudDeviceTable table;
  EXPECT_EQ(serialLineFacts(table), std::vector<SerialLineFacts>{});
}

TEST(Win32SerialLines, AnFtdiAdapterTakesItsSerialFromTheUsbDeviceAboveIt) {
  LoudDeviceTable table;
  table.list(L"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
             {{{DeviceText::PortName, L"COM3"},
               {DeviceText::FriendlyName, L"USB Serial Port (COM3)"},
               {DeviceText::Service, L"FTSER2K"},
               {DeviceText::Manufacturer, L"FTDI"},
               {DeviceText::BusDescription, L"FT232R USB UART"}},
              L"USB\\VID_0403&PID_6001\\A50285BI"});
  table.above(L"USB\\VID_0403&PID_6001\\A50285BI", {{}, L"USB\\ROOT_HUB30\\4&1F9E0B6&0&0"});
  SerialLineFacts line;
  line.node = "COM3";
  line.friendlyName = "USB Serial Port (COM3)";
  line.driver = "FTSER2K";
  line.usb = usb(0x0403, 0x6001, "A50285BI", 0, "FTDI", "FT232R USB UART");
  line.holdersKnown = false;  // Windows does not say who holds a port
  EXPECT_EQ(serialLineFacts(table), std::vector<SerialLineFacts>{line});
}

TEST(Win32SerialLines, TwoLinesByComNumberAndNoPrinterPort) {
  LoudDeviceTable table;
  table.list(L"USB\\VID_2341&PID_0043&MI_00\\6&3A757EEC&0&0000",
             {{{DeviceText::PortName, L"COM10"},
               {DeviceText::FriendlyName, L"Arduino Uno (COM10)"},
               {DeviceText::Service, L"usbser"}},
              L"USB\\VID_2341&PID_0043\\85736323838351F0E1A1"});
  table.above(L"USB\\VID_2341&PID_0043\\85736323838351F0E1A1", {{}, std::nullopt});
  table.list(L"ACPI\\PNP0400\\0", {{{DeviceText::PortName, L"LPT1"}}, std::nullopt});
  table.list(L"ACPI\\PNP0501\\1", {{{DeviceText::PortName, L"COM1"},
                                    {DeviceText::FriendlyName, L"Communications Port (COM1)"},
                                    {DeviceText::Service, L"Serial"}},
                                   L"ACPI\\PNP0A03\\0"});
  table.list(L"ROOT\\PORTS\\0000", {{}, std::nullopt});  // no port name: no line
  const std::vector<SerialLineFacts> lines = serialLineFacts(table);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].node, "COM1");
  EXPECT_FALSE(lines[0].holdersKnown);
  EXPECT_EQ(lines[0].friendlyName, "Communications Port (COM1)");
  EXPECT_EQ(lines[0].driver, "Serial");
  EXPECT_EQ(lines[0].usb, std::nullopt);
  EXPECT_EQ(lines[1].node, "COM10");
  EXPECT_EQ(lines[1].driver, "usbser");
  EXPECT_EQ(lines[1].usb, usb(0x2341, 0x0043, "85736323838351F0E1A1", 0));
  for (const SerialLineFacts& line : lines) {
    EXPECT_TRUE(line.stable.empty() && line.idPath.empty() && line.holders.empty());
    EXPECT_FALSE(line.console || line.noUart || line.nodeMissing);
  }
}

TEST(Win32SerialLines, TextsThatAreNotAsciiArriveAsUtf8AndControlsAsTheyAre) {
  LoudDeviceTable table;
  table.list(L"USB\\VID_067B&PID_2303\\5&1&0&1",
             {{{DeviceText::PortName, L"COM4"},
               {DeviceText::FriendlyName, L"Port s\u00e9rie USB (COM4)"},
               {DeviceText::Manufacturer, L"\u4e32\u53e3\u5382"},
               {DeviceText::BusDescription, L"\x1b]0;title\a\u00b5C"}},
              L"USB\\ROOT_HUB30\\4&1F9E0B6&0&0"});
  const std::vector<SerialLineFacts> lines = serialLineFacts(table);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].friendlyName, "Port s\xc3\xa9rie USB (COM4)");
  ASSERT_TRUE(lines[0].usb.has_value());
  EXPECT_EQ(lines[0].usb->manufacturer, "\xe4\xb8\xb2\xe5\x8f\xa3\xe5\x8e\x82");
  // Escaping outside text is the listing's job: the facts keep it whole.
  EXPECT_EQ(lines[0].usb->product,
            "\x1b]0;title\a\xc2\xb5"
            "C");
  EXPECT_EQ(lines[0].usb->serial, "");
}

}  // namespace
}  // namespace tavo
