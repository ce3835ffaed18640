// A network serial line on a raw TCP port, whose server passes the bytes
// straight to its serial line: its protocol (TcpProtocol), owned by the line
// the network lines share (port/net_line.h).
//
// Principles of operation. The bytes go as they are, both ways: nothing is
// set at the far line (the server's own configuration sets it) and nothing
// is asked. There are no modem lines: DSR reads low unless the wiring says
// that DSR follows DTR, as on a pseudo-terminal, and the first read of DSR
// says so once. Nothing tells when the far UART is done, so a drain waits
// for the line clock and its margin. A server that turns a client away often
// says why before it closes: its first words go into the note.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "port/net/net_line.h"

namespace tavo {

// The raw TCP line's protocol: the bytes as they are.
class TcpProtocol : public NetProtocol {
 public:
  std::vector<uint8_t>& output() override { return output_; }
  void queueData(std::span<const uint8_t> data) override;
  void take(std::span<const uint8_t> bytes) override;
  bool farDsr() override;
  std::string firstWords() const override { return greeting_; }

 private:
  std::vector<uint8_t> output_;
  std::string greeting_;  // the first text the server sent
  bool noModemLinesNoted_ = false;
};

class TcpDevice : public NetLine {
 public:
  explicit TcpDevice(Options options)
      : NetLine(std::move(options), std::make_unique<TcpProtocol>()) {}
};

}  // namespace tavo
