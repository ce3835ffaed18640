// The Win32 COM port's names and refusals, as far as wine shows them; what
// a COM device does with its driver is batched_device_test.cpp's.
#include <gtest/gtest.h>

#include <string>

#include "port/local/win32_com_port.h"

namespace tavo {
namespace {

TEST(Win32ComPort, APortNameBecomesTheDevicePathCreateFileOpens) {
  EXPECT_EQ(comDevicePath("COM1"), "\\\\.\\COM1");
  EXPECT_EQ(comDevicePath("COM12"), "\\\\.\\COM12");
  EXPECT_EQ(comDevicePath("\\\\.\\COM12"), "\\\\.\\COM12");
}

TEST(Win32ComPort, EveryRefusalIsNamed) {
  struct Case {
    uint32_t error;
    const char* text;
  };
  const Case cases[] = {
      {2, "COM7: not found"},
      {3, "COM7: not found"},
      {32, "COM7: in use by another program"},
      {5, "COM7: access denied: the port is in use by another program, or not open to this user"},
      {1, "COM7: not a serial port"},
      {31, "COM7: no device behind this port"},
  };
  for (const Case& c : cases) EXPECT_EQ(comOpenFailureText("COM7", c.error), c.text) << c.error;
}

TEST(Win32ComPort, APortThatIsNotThereIsNotFound) {
  Win32ComPort port;
  std::string why;
  EXPECT_FALSE(port.open("COM200", why));
  EXPECT_EQ(why, "COM200: not found");
}

TEST(Win32ComPort, AFileIsNotASerialPort) {
  Win32ComPort port;
  std::string why;
  EXPECT_FALSE(port.open("C:\\windows\\win.ini", why));
  EXPECT_EQ(why, "C:\\windows\\win.ini: not a serial port");
}

}  // namespace
}  // namespace tavo
