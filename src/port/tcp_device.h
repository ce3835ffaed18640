// A network serial line on a raw TCP port: the server passes the bytes
// straight to its serial line, over the line the network lines share
// (port/net_line.h).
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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "port/net_line.h"

namespace tavo {

class TcpDevice : public NetLine {
 public:
  explicit TcpDevice(Options options) : NetLine(std::move(options)) {}

 private:
  std::vector<uint8_t>& output() override { return output_; }
  void queueData(std::span<const uint8_t> data) override;
  void take(std::span<const uint8_t> bytes) override;
  bool farDsr() override;
  std::string firstWords() const override { return greeting_; }

  std::vector<uint8_t> output_;
  std::string greeting_;  // the first text the server sent
  bool noModemLinesNoted_ = false;
};

}  // namespace tavo
