// A Windows COM port (COM1 .. COM256, USB adapters included) through the
// Win32 communications functions: CreateFile with no sharing (COM ports are
// exclusive by nature), SetCommState, EscapeCommFunction for DTR and RTS,
// GetCommModemStatus for DSR, ClearCommError for the output queue,
// FlushFileBuffers for the transmitter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "port/serial_port.h"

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
