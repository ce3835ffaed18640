// A Windows COM port (COM1 .. COM256, USB adapters included) as the port
// under a batched device (batched_device.h), which paces it and names its
// failures.
//
// Principles of operation. The Win32 communications functions: CreateFile
// with no sharing (COM ports are exclusive by nature), SetCommState read back
// with GetCommState, EscapeCommFunction for DTR and RTS, GetCommModemStatus
// for DSR (a driver that offers neither has no modem lines), ClearCommError
// for the output queue, FlushFileBuffers for the transmitter. A write hands
// over what the driver takes within its time limit; every wait is a sleep on
// the performance counter, as the driver tells nothing of a hang-up between
// two calls: a lost line shows at the next one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "port/local/serial_port.h"

namespace tavo {

class Win32ComPort final : public SerialPort {
 public:
  Win32ComPort() = default;
  ~Win32ComPort() override { close(); }
  Win32ComPort(const Win32ComPort&) = delete;
  Win32ComPort& operator=(const Win32ComPort&) = delete;

  bool open(const std::string& name, std::string& why) override;
  bool setFormat(const LineFormat& format, std::string& why) override;
  Lines setModemLines(bool dtr, bool rts) override;
  Lines readDsr(bool& dsr) override;
  bool write(std::span<const uint8_t> bytes, size_t& count) override;
  bool awaitRoom(uint64_t ns) override;
  bool awaitHangUp(uint64_t ns) override;
  bool rest(uint64_t ns) override;
  bool queued(uint32_t& bytes) override;
  bool flush() override;
  void discard() override;
  void close() override;
  std::string lastError() override;

 private:
  void* handle_ = nullptr;  // the port's HANDLE; null while closed
  uint32_t error_ = 0;      // GetLastError() of the last failure
};

// The path CreateFile opens for a port name: "\\.\COM7" for "COM7"; a name
// that already starts with "\\" as it stands.
std::string comDevicePath(std::string_view name);
// The line for a refused open, without the program's prefix: names the port
// and the reason for the system's error code.
std::string comOpenFailureText(std::string_view name, uint32_t error);

}  // namespace tavo
