#include "port/local/win32_com_port.h"

#include <windows.h>

#include <algorithm>
#include <span>

#include "os/win32_text.h"
#include "os/win32_time.h"

namespace tavo {

namespace {

// A write hands over what the driver takes within this time; the device
// looks for a stop request between two writes.
constexpr DWORD kWriteLimitMs = 15;
// After a write the driver took nothing of: it has waited its time limit
// already, so only a short rest before the device looks for a stop.
constexpr uint64_t kRetryNs = 100'000;

HANDLE asHandle(void* handle) {
  return static_cast<HANDLE>(handle);
}

BYTE parityCode(Parity parity) {
  switch (parity) {
    case Parity::None:
      return NOPARITY;
    case Parity::Odd:
      return ODDPARITY;
    case Parity::Even:
      return EVENPARITY;
    case Parity::Mark:
      return MARKPARITY;
    case Parity::Space:
      return SPACEPARITY;
  }
  return NOPARITY;
}

BYTE stopCode(StopBits stop) {
  switch (stop) {
    case StopBits::One:
      return ONESTOPBIT;
    case StopBits::OneAndHalf:
      return ONE5STOPBITS;
    case StopBits::Two:
      return TWOSTOPBITS;
  }
  return ONESTOPBIT;
}

// A driver without modem lines (wine's port on a pseudo-terminal among them)
// answers ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION or ERROR_INVALID_PARAMETER.
bool noModemLines(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_INVALID_PARAMETER;
}

}  // namespace

std::string comDevicePath(std::string_view name) {
  if (name.substr(0, 2) == "\\\\") return std::string(name);
  return "\\\\.\\" + std::string(name);
}

std::string comOpenFailureText(std::string_view name, uint32_t error) {
  std::string text(name);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return text + ": not found";
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return text + ": in use by another program";
    case ERROR_ACCESS_DENIED:
      // What Windows answers for a COM port that another program holds open.
      return text +
             ": access denied: the port is in use by another program, or not open to "
             "this user";
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_HANDLE:
    case ERROR_DIRECTORY:
      return text + ": not a serial port";
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
      return text + ": no device behind this port";
    default:
      return text + ": " + systemErrorText(error);
  }
}

bool Win32ComPort::open(const std::string& name, std::string& why) {
  const std::wstring path = wideFromUtf8(comDevicePath(name));
  // No sharing: a port that another program has open is refused, and none
  // can open it while this run has it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = comOpenFailureText(name, ::GetLastError());
    return false;
  }
  auto refuse = [&](DWORD error) {
    ::CloseHandle(h);
    why = comOpenFailureText(name, error);
    return false;
  };
  // A file or a pipe of that name is no line.
  if (::GetFileType(h) != FILE_TYPE_CHAR) return refuse(ERROR_INVALID_FUNCTION);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) return refuse(ERROR_INVALID_FUNCTION);
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // a read returns at once with what is there
  timeouts.WriteTotalTimeoutConstant = kWriteLimitMs;
  if (!::SetCommTimeouts(h, &timeouts)) return refuse(::GetLastError());
  handle_ = h;
  return true;
}

bool Win32ComPort::setFormat(const LineFormat& format, std::string& why) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(asHandle(handle_), &dcb)) {
    why = systemErrorText(::GetLastError());
    return false;
  }
  dcb.BaudRate = format.baud;
  dcb.ByteSize = format.dataBits;
  dcb.Parity = parityCode(format.parity);
  dcb.StopBits = stopCode(format.stopBits);
  dcb.fBinary = TRUE;
  dcb.fParity = format.parity != Parity::None;
  // No flow control of either kind; DTR and RTS are the UART's alone.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!::SetCommState(asHandle(handle_), &dcb)) {
    why = systemErrorText(::GetLastError());
    return false;
  }
  // Read back: a driver may keep another rate than the one asked.
  DCB taken{};
  taken.DCBlength = sizeof taken;
  if (!::GetCommState(asHandle(handle_), &taken)) {
    why = systemErrorText(::GetLastError());
    return false;
  }
  if (taken.BaudRate != dcb.BaudRate || taken.ByteSize != dcb.ByteSize ||
      taken.Parity != dcb.Parity || taken.StopBits != dcb.StopBits) {
    why = "the device keeps other settings";
    return false;
  }
  return true;
}

SerialPort::Lines Win32ComPort::setModemLines(bool dtr, bool rts) {
  for (const DWORD function : {dtr ? SETDTR : CLRDTR, rts ? SETRTS : CLRRTS}) {
    if (!::EscapeCommFunction(asHandle(handle_), function)) {
      error_ = ::GetLastError();
      return noModemLines(error_) ? Lines::Missing : Lines::Failed;
    }
  }
  return Lines::Done;
}

SerialPort::Lines Win32ComPort::readDsr(bool& dsr) {
  DWORD status = 0;
  if (!::GetCommModemStatus(asHandle(handle_), &status)) {
    error_ = ::GetLastError();
    return noModemLines(error_) ? Lines::Missing : Lines::Failed;
  }
  dsr = (status & MS_DSR_ON) != 0;
  return Lines::Done;
}

bool Win32ComPort::write(std::span<const uint8_t> bytes, size_t& count) {
  count = 0;
  DWORD written = 0;
  if (!::WriteFile(asHandle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr)) {
    const DWORD error = ::GetLastError();
    // The write time limit: what was taken counts, the rest goes again.
    if (error != ERROR_TIMEOUT && error != ERROR_SEM_TIMEOUT) {
      error_ = error;
      return false;
    }
  }
  count = written;
  return true;
}

bool Win32ComPort::awaitRoom(uint64_t ns) {
  return rest(std::min(ns, kRetryNs));
}

// The driver tells nothing of a hang-up between two calls: the wait is a
// sleep, and a lost line shows at the next call.
bool Win32ComPort::awaitHangUp(uint64_t ns) {
  return rest(ns);
}

bool Win32ComPort::rest(uint64_t ns) {
  win32SleepUntilNs(win32MonotonicNs() + ns);
  return true;
}

bool Win32ComPort::queued(uint32_t& bytes) {
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(asHandle(handle_), &errors, &stat)) {
    error_ = ::GetLastError();
    return false;
  }
  bytes = stat.cbOutQue;
  return true;
}

bool Win32ComPort::flush() {
  if (::FlushFileBuffers(asHandle(handle_))) return true;
  error_ = ::GetLastError();
  return false;
}

void Win32ComPort::discard() {
  if (handle_) ::PurgeComm(asHandle(handle_), PURGE_TXABORT | PURGE_TXCLEAR);
}

void Win32ComPort::close() {
  if (!handle_) return;
  ::CloseHandle(asHandle(handle_));
  handle_ = nullptr;
}

std::string Win32ComPort::lastError() {
  return systemErrorText(error_);
}

}  // namespace tavo
