// What stands behind a COM port, as the user wires it in TAVO_COMn.
//
//   PATH[,SUFFIX]...          a serial device: /dev/ttyUSB0, /dev/serial/by-id/...
//   sim:[REPORT][,SUFFIX]...  the built-in emulator simulator, REPORT its JSON report
//   rfc2217://HOST:PORT[,SUFFIX]...  a serial line on another machine, through an
//                             RFC 2217 server (telnet with the COM port option)
//   tcp://HOST:PORT[,SUFFIX]...      a raw TCP port that passes bytes to a serial line
// HOST is a name, an IPv4 address or a bracketed IPv6 address ([::1]).
//
// Suffixes say what the line lacks or how it is wired, the same for every kind:
//   dsr=dtr   the line has no DSR wire (a three-wire cable, a pseudo-terminal,
//             a relay): DSR is taken to follow DTR, as a DTR-DSR jumper makes it
//
// A comma starts a suffix; a comma that belongs to the path is written twice
// (",,"), so "/tmp/a,,b,dsr=dtr" is the path "/tmp/a,b" without DSR. Every
// suffix must be known: a misspelt one is refused rather than ignored, since
// a line taken for wired would report an emulator that is not there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavo {

enum class WiringKind : uint8_t {
  Device,     // a serial device of the host at `path` (POSIX device, Windows COM port)
  Simulator,  // the emulator simulator; `path` is its report, empty for none
  Rfc2217,    // an RFC 2217 server at `host`, `port`; `path` is HOST:PORT as written
  RawTcp,     // a raw TCP port at `host`, `port`; `path` is HOST:PORT as written
};

struct WiringOptions {
  bool dsrFollowsDtr = false;  // dsr=dtr
  friend bool operator==(const WiringOptions&, const WiringOptions&) = default;
};

struct Wiring {
  WiringKind kind = WiringKind::Device;
  std::string path;
  std::string host;  // network kinds: the name or address, without brackets
  std::string port;  // network kinds: the port number, 1 to 65,535
  WiringOptions options;
  friend bool operator==(const Wiring&, const Wiring&) = default;
};

// Reads one TAVO_COMn value (not empty: an unset variable means the port's
// default device). On a refusal, `refusal` is the reason in one line, naming
// the value's part that was not understood, and `wiring` is left alone.
bool parseWiring(std::string_view value, Wiring& wiring, std::string& refusal);

// HOST:PORT with HOST a name, an IPv4 address or a bracketed IPv6 address.
// False when the text is not of that form.
bool parseHostPort(const std::string& text, std::string& host, std::string& port);

}  // namespace tavo
