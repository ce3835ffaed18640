// A serial line on another machine, reached over TCP: a server that speaks
// RFC 2217 (telnet with the COM port control option), or a raw TCP port
// that passes bytes straight to its serial line.
//
// Principles of operation. The connection is made on first use, within a
// time limit. Over RFC 2217 the client agrees BINARY both ways and
// COM-PORT-OPTION, asks for notices of DSR, sets the far line as the UART is
// programmed and checks each of the server's answers; DTR and RTS follow the
// UART's MCR through SET-CONTROL, and DSR is the latest state the server has
// notified. Whatever the server sends is taken in and answered whenever the
// line is used, so a chatty server never holds up the sending. A raw TCP
// port has no modem lines: DSR reads low unless the wiring says that DSR
// follows DTR, as on a pseudo-terminal.
//
// Pacing. The line is timed on the line clock: each byte takes one frame
// time on the far wire, starting when the byte before it has ended or when
// it is handed to the connection. Bytes are handed over by the pacer
// (port/line_clock.h), so the server's queue stays short and the progress
// line and Ctrl-C follow the wire. drain(), which comes before every pause,
// returns once the far UART has sent its last byte: over RFC 2217 the client
// asks for notices of the far UART's shift register (SET-LINESTATE-MASK),
// and a server that tells it empty is waited for, within a bound; otherwise,
// and with a raw TCP port, the clock says when, plus a margin for a far UART
// that runs slightly slow. Over RFC 2217 it also waits (up to a second) until
// the server has confirmed the modem lines, so that the probe's wait starts on
// raised lines.
//
// Failures. Each gets one note through the diagnostics, naming the wiring
// and the reason. A line that cannot be used reads DSR low and drops what it
// is sent, so the run finds no emulator. A connection lost while in use sets
// LineLost; from then on bytes are dropped and the line reads ready. At the
// end of a run the client shuts down its sending side and reads until the
// server closes, within a time limit, so that the server does not reset the
// connection and throw away what it still holds for its line.
//
// Bounds. Whatever a server sends, what waits to go to it stays small: the
// data is paced, a server that keeps asking for telnet options or that
// answers faster than it takes our answers loses the line, and each pump
// reads a bounded amount. drain() returns only once the server has
// acknowledged every byte (the kernel's send queue is empty), within a time
// limit: a network gone without a word, or a server that no longer reads,
// is a lost line, not a run that ends in success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port/clock.h"
#include "port/line_clock.h"
#include "port/net_transport.h"
#include "port/serial_device.h"
#include "port/telnet.h"

namespace tavo {

enum class NetKind : uint8_t { Rfc2217, RawTcp };

class NetDevice : public SerialDevice, private Pacer::Device {
 public:
  struct Options {
    NetKind kind = NetKind::Rfc2217;
    std::string host;
    std::string port;
    std::string name;                         // the wiring as the user wrote it, for notes
    bool dsrFollowsDtr = false;               // DSR reads as the DTR the UART drives
    std::shared_ptr<Clock> clock;             // null: the monotonic clock
    std::unique_ptr<NetTransport> transport;  // null: a TCP socket
    std::function<bool()> interrupted;        // true once the run is asked to stop
    Diagnostics diagnostics = printDiagnostic;
    uint64_t connectTimeoutNs = 5'000'000'000;   // connect and option negotiation
    uint64_t answerTimeoutNs = 5'000'000'000;    // the server's answers to line settings
    uint64_t linesTimeoutNs = 1'000'000'000;     // the server's answers for DTR and RTS
    uint64_t deliveryTimeoutNs = 2'000'000'000;  // the server acknowledging what it got
    uint64_t closeTimeoutNs = 2'000'000'000;     // the server closing after us
    uint64_t stallTimeoutNs = 10'000'000'000;    // a server that takes no bytes at all
  };

  explicit NetDevice(Options options);
  ~NetDevice() override;
  NetDevice(const NetDevice&) = delete;
  NetDevice& operator=(const NetDevice&) = delete;

  void configure(const LineFormat& format) override;
  void setModemLines(bool dtr, bool rts) override;
  bool dsr() override;
  bool readyForByte() override;
  bool lineIdle() override;
  void transmit(uint8_t byte) override;
  // Moves the data held back into the output and onto the far wire's clock.
  void handOver() override;
  void drain() override;
  void finish(FinishMode mode) override;
  PortStatus status() const override { return status_; }
  std::string name() const override { return options_.name; }

  // Connects if that has not been tried yet; true when the line works.
  bool usable();

 private:
  enum class State : uint8_t { NotOpened, Open, Unusable, Closed };
  struct Expected {
    uint8_t command;  // the server's reply command
    std::vector<uint8_t> value;
  };

  bool open();
  bool negotiate();
  bool refuse(const std::string& reason);
  // The connection failed in use; `closed` when the server ended or reset it.
  void lost(const std::string& what, bool closed = false);
  bool sending() const { return state_ == State::Open && status_ == PortStatus::Ok; }
  bool stopRequested() const { return options_.interrupted && options_.interrupted(); }
  uint64_t now() { return options_.clock->nowNs(); }

  // Reads what the server sent and sends what is due, without waiting.
  void pump();
  void takeMessages();
  // Sends the whole output, waiting for room; false when the line failed or
  // the run is being stopped.
  bool flushAll();
  // Waits until `done` holds, the line fails, the run is being stopped or
  // the time runs out; true when `done` held. Each wait is at most `sliceNs`.
  bool waitFor(const std::function<bool()>& done, uint64_t timeoutNs,
               uint64_t sliceNs = Pacer::kCreditNs);
  // Takes in and answers what the server sends until the time given.
  void idleUntil(uint64_t untilNs);
  // Waits until the server has acknowledged every byte sent; a line lost
  // when it has not within the time limit.
  void awaitDelivery();
  void awaitSettingsCarriedOut();
  std::vector<uint8_t>& output();
  // The line time since the far wire was last idle, to its end on the line clock.
  uint64_t busyNs() const;
  // When the far wire is sure to be quiet: its end on the line clock plus a margin.
  uint64_t quietAtNs() const;
  // Waits until the far UART has sent the last byte: told by the server where
  // it tells, else by the line clock and its margin.
  void awaitFarWire();
  void expect(uint8_t command, std::vector<uint8_t> value);
  // For the pacer: a rest takes in and answers what the server sends.
  bool rest(uint64_t untilNs, uint64_t ns) override;
  bool waitsEnd() override { return !sending() || stopRequested(); }
  void closeConnection();

  Options options_;
  State state_ = State::NotOpened;
  PortStatus status_ = PortStatus::Ok;
  telnet::TelnetSession session_;
  std::vector<uint8_t> rawOutput_;  // a raw TCP port's output
  std::vector<uint8_t> held_;       // data taken but not yet handed over
  bool sentData_ = false;           // a data byte has gone to the server
  std::string greeting_;            // the first text a raw server sent, for notes
  uint64_t lastProgressNs_ = 0;

  // Modem lines.
  bool dtr_ = false;
  bool rts_ = false;
  int sentDtr_ = -1;  // as last sent to the server, -1 before
  int sentRts_ = -1;
  bool dsr_ = false;
  bool linesUnconfirmed_ = false;
  bool noModemLinesNoted_ = false;  // the server does not answer for DTR and RTS
  std::vector<Expected> expected_;
  std::vector<std::string> wrongAnswers_;
  size_t rateAnswers_ = 0;  // SET-BAUDRATE answers so far, to the settings and to questions

  // The far wire.
  Pacer pacer_;
  LineClock& line_ = pacer_.line();
  uint64_t busySinceNs_ = 0;  // when the far wire last began to work after being idle
  bool farEmpty_ = false;     // the server's latest notice since the last bytes handed over
  bool tellsEmpty_ = false;   // the server has told once that its UART was empty
  bool noticesLate_ = false;  // a notice did not come in time: the clock alone from then
};

}  // namespace tavo
