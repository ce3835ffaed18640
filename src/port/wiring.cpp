#include "port/wiring.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "port/local/batched_device.h"
#include "port/local/local_line.h"
#include "port/net/net_line.h"
#include "port/net/rfc2217_device.h"
#include "port/net/tcp_device.h"
#include "port/pace/clock.h"
#include "port/sim_device.h"

namespace tavo {

namespace {

// Built by appending: a quote put before a temporary string trips a false
// overlap warning in GCC 12's optimiser.
std::string quoted(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q += '"';
  q.append(text);
  q += '"';
  return q;
}

constexpr char kSeparator = ',';

std::unique_ptr<SerialDevice> makeDevice(const Wiring& wiring, LineSetup setup) {
  BatchedDevice::Options options;
  options.diagnostics = std::move(setup.diagnostics);
  options.interrupted = std::move(setup.interrupted);
  return std::make_unique<BatchedDevice>(wiring.path, localPort(), std::move(options));
}

std::unique_ptr<SerialDevice> makeSimulator(const Wiring& wiring, LineSetup setup) {
  SimDevice::Options options;
  options.reportPath = wiring.path;
  // Without a report nothing shows the line's history: none is kept.
  options.keepHistory = !wiring.path.empty();
  options.clock = std::make_shared<MonotonicClock>();
  options.diagnostics = std::move(setup.diagnostics);
  options.interrupted = std::move(setup.interrupted);
  return std::make_unique<SimDevice>(std::move(options));
}

// The network line knows DSR from DTR itself: it then neither asks the
// server for DSR nor waits for the server to confirm the lines.
NetLine::Options netOptions(const Wiring& wiring, LineSetup setup) {
  NetLine::Options options;
  options.name = std::string(lineKind(wiring.kind).prefix) + wiring.path;
  options.host = wiring.host;
  options.port = wiring.port;
  options.dsrFollowsDtr = wiring.options.dsrFollowsDtr;
  options.interrupted = std::move(setup.interrupted);
  options.diagnostics = std::move(setup.diagnostics);
  return options;
}

std::unique_ptr<SerialDevice> makeRfc2217(const Wiring& wiring, LineSetup setup) {
  return std::make_unique<Rfc2217Device>(netOptions(wiring, std::move(setup)));
}

std::unique_ptr<SerialDevice> makeRawTcp(const Wiring& wiring, LineSetup setup) {
  return std::make_unique<TcpDevice>(netOptions(wiring, std::move(setup)));
}

std::string describeSimulator(const Wiring& wiring) {
  std::string text = "the built-in emulator simulator";
  if (!wiring.path.empty()) text += ", report " + wiring.path;
  return text;
}

std::string describeRfc2217(const Wiring& wiring) {
  return "a network serial line (RFC 2217) at " + wiring.path;
}

std::string describeRawTcp(const Wiring& wiring) {
  return "a network serial line (raw TCP) at " + wiring.path;
}

constexpr LineKind kKinds[] = {
    {WiringKind::Device, "", false, "/dev/ttyUSB0, /dev/serial/by-id/...",
     "a serial device (join its group)", nullptr, makeDevice},
    {WiringKind::Simulator, "sim:", false, "sim:REPORT, sim:",
     "the built-in emulator simulator, which\nwrites what it received to REPORT", describeSimulator,
     makeSimulator},
    {WiringKind::Rfc2217, "rfc2217://", true, "rfc2217://HOST:PORT, tcp://HOST:PORT",
     "a network serial server", describeRfc2217, makeRfc2217},
    {WiringKind::RawTcp, "tcp://", true, "", "", describeRawTcp, makeRawTcp},
};

// The suffixes, as written after the comma, and what each sets.
struct Suffix {
  std::string_view text;
  bool WiringOptions::*flag;
};
constexpr Suffix kSuffixes[] = {
    {"dsr=dtr", &WiringOptions::dsrFollowsDtr},
};

std::string knownSuffixes() {
  std::string text;
  for (const Suffix& s : kSuffixes) {
    if (!text.empty()) text += ", ";
    text += "\"," + std::string(s.text) + "\"";
  }
  return text;
}

// Splits at single commas; a doubled comma is one comma of the part.
std::vector<std::string> splitParts(std::string_view value) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != kSeparator) {
      parts.back() += value[i];
    } else if (i + 1 < value.size() && value[i + 1] == kSeparator) {
      parts.back() += kSeparator;
      ++i;
    } else {
      parts.emplace_back();
    }
  }
  return parts;
}

}  // namespace

std::span<const LineKind> lineKinds() {
  return kKinds;
}

const LineKind& lineKind(WiringKind kind) {
  for (const LineKind& row : kKinds) {
    if (row.kind == kind) return row;
  }
  return kKinds[0];
}

bool parseHostPort(const std::string& text, std::string& host, std::string& port) {
  size_t colon = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1 || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.find_first_of("[]/") != std::string::npos) return false;
  }
  port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long number = std::stoul(port);
  return number >= 1 && number <= 65'535;
}

bool parseWiring(std::string_view value, Wiring& wiring, std::string& refusal) {
  std::vector<std::string> parts = splitParts(value);
  Wiring parsed;
  parsed.path = std::move(parts.front());
  // A value that no prefix names is a device path.
  for (const LineKind& k : kKinds) {
    if (!k.prefix.empty() && parsed.path.rfind(k.prefix, 0) == 0) {
      parsed.kind = k.kind;
      parsed.path.erase(0, k.prefix.size());
      break;
    }
  }
  if (parsed.kind == WiringKind::Device && parsed.path.empty()) {
    refusal = quoted(value) + ": no device path before the suffixes";
    return false;
  }
  if (lineKind(parsed.kind).network && !parseHostPort(parsed.path, parsed.host, parsed.port)) {
    refusal = quoted(value) + ": " + quoted(parsed.path) +
              " is not HOST:PORT (HOST a name, an IPv4 address or a bracketed IPv6 address, "
              "PORT from 1 to 65535)";
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const Suffix* found = nullptr;
    for (const Suffix& s : kSuffixes) {
      if (parts[i] == s.text) found = &s;
    }
    if (!found) {
      refusal = quoted(value) + ": unknown wiring suffix " + quoted("," + parts[i]) +
                " (known: " + knownSuffixes() + ")";
      return false;
    }
    parsed.options.*(found->flag) = true;
  }
  wiring = std::move(parsed);
  return true;
}

}  // namespace tavo
