// A network serial line whose server speaks RFC 2217, telnet with the COM
// port control option: its protocol (Rfc2217Protocol), owned by the line the
// network lines share (port/net_line.h).
//
// Principles of operation. The client agrees BINARY both ways and
// COM-PORT-OPTION, asks for notices of DSR, sets the far line as the UART is
// programmed and checks each of the server's answers; the first byte waits
// until the server has also answered the rate asked back right after the
// settings (in the same round trip), so they have been carried out, not only
// answered. DTR and RTS
// follow the UART's MCR through SET-CONTROL, and DSR is the latest state the
// server has notified. Data bytes are IAC-doubled (port/telnet.h).
//
// Drain. Once the data has gone out, the drain waits (up to a second) until
// the server has confirmed the modem lines, so that the probe's wait starts
// on raised lines. The client asks for notices of the far UART's shift
// register (SET-LINESTATE-MASK); a server that has once told it empty is
// waited for, within a bound, and one whose notice does not come in time is
// timed on the clock from then on. As the drain starts, where the kernel
// still holds bytes the server has not acknowledged, the rate is asked back:
// the answer carries the acknowledgement with it and is in by the far wire's
// end, where a delayed acknowledgement would hold up the pause.
//
// Bounds. A server that keeps asking for telnet options, or that answers
// faster than it takes our answers, loses the line.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "port/net/net_line.h"
#include "port/net/telnet.h"

namespace tavo {

// The RFC 2217 line's protocol: telnet with the COM port control option.
class Rfc2217Protocol : public NetProtocol {
 public:
  bool negotiate() override;
  std::vector<uint8_t>& output() override { return session_.output(); }
  void queueData(std::span<const uint8_t> data) override;
  void take(std::span<const uint8_t> bytes) override;
  void taken() override;
  void setFarLine(const LineFormat& format) override;
  void sendModemLines(bool dtr, bool rts) override;
  bool farDsr() override { return dsr_; }
  void beforeFarWire() override;
  bool farWireTold() override;
  void hastenAcknowledgement() override;
  std::string firstWords() const override { return session_.firstData(); }

 private:
  struct Expected {
    uint8_t command;  // the server's reply command
    std::vector<uint8_t> value;
  };

  void expect(uint8_t command, std::vector<uint8_t> value);
  // SET-BAUDRATE 0, a question every RFC 2217 server answers at once.
  void askRate();

  telnet::TelnetSession session_;

  // Modem lines.
  int sentDtr_ = -1;  // as last sent to the server, -1 before
  int sentRts_ = -1;
  bool dsr_ = false;
  bool linesUnconfirmed_ = false;  // the server does not answer for DTR and RTS
  std::vector<Expected> expected_;
  std::vector<std::string> wrongAnswers_;
  // SET-BAUDRATE requests and answers so far, settings and questions: the
  // server answers them in order.
  size_t ratesAsked_ = 0;
  size_t rateAnswers_ = 0;

  // The far UART's shift register, as the server tells it.
  bool farEmpty_ = false;     // the server's latest notice since the last bytes handed over
  bool tellsEmpty_ = false;   // the server has told once that its UART was empty
  bool noticesLate_ = false;  // a notice did not come in time: the clock alone from then
};

class Rfc2217Device : public NetLine {
 public:
  explicit Rfc2217Device(Options options)
      : NetLine(std::move(options), std::make_unique<Rfc2217Protocol>()) {}
};

}  // namespace tavo
