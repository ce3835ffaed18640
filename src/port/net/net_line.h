// A serial line on another machine, reached over TCP: what an RFC 2217 line
// (port/net/rfc2217_device.h) and a raw TCP line (port/net/tcp_device.h)
// share. Each is a NetLine that owns its protocol (NetProtocol), which the
// line calls at its steps; the flow of a download is the line's, read top to
// bottom here. What every paced line does the same (the line's state, the
// stop check, the credit and the hand-over of a batch, the limit on a line
// that takes nothing) is the skeleton's (port/pace/paced_line.h).
//
// Principles of operation. The connection is made on first use, within a
// time limit; then the device's protocol has its say (negotiate()). Whatever
// the server sends is taken in and answered at the end of every rest of the
// pacer, which it does not cut short: a notice costs no wake-up, a server
// that talks without end keeps nobody awake, and what a server asks is
// answered within a rest (26 ms). It is also taken in wherever the line
// waits for an answer or is asked for DSR; a chatty server never holds up
// the sending. Between batches the socket is read only where a rest found
// something to read, so a batch costs one wait and one send.
// When the wiring says that DSR follows DTR, DSR reads as the DTR the UART
// drives, whatever the protocol.
//
// Pacing. The line is timed on the line clock: each byte takes one frame
// time on the far wire, starting when the byte before it has ended or when
// it is handed to the connection. Bytes are handed over by the pacer
// (port/pace/line_clock.h), so the server's queue stays short and the progress
// line and Ctrl-C follow the wire. drain(), which comes before every pause,
// returns once the far UART has sent its last byte: where the device has no
// word of the server for it, the clock says when, plus a margin for a far
// UART that runs slightly slow. Whatever brings the server's
// acknowledgement of the last bytes is asked for as the drain starts, so
// that it is in by then: a drain wakes once, at the far wire's end (and once
// more for a server's word that its UART is done).
//
// One run at a time. Once connected, the line takes a lock named for the
// address connected to and its port (port/line_lock.h), before a byte goes
// out, and holds it until the run ends: a second run on this machine is
// refused as a local device in use is, and its line cannot be used.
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
// data is paced, and each pump reads a bounded amount. drain() returns only
// once the server has acknowledged every byte (the kernel's send queue is
// empty), within a time limit: a network gone without a word, or a server
// that no longer reads, is a lost line, not a run that ends in success. A
// server that takes no bytes at all is a lost line after 10 seconds, or after
// the run's limit where it has one (--timeout).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "port/net/line_lock.h"
#include "port/net/net_transport.h"
#include "port/pace/clock.h"
#include "port/pace/line_clock.h"
#include "port/pace/paced_line.h"
#include "port/serial_device.h"

namespace tavo {

class NetLine;

// A device's protocol on a network line (RFC 2217, raw TCP), owned by the
// line: what it adds to the line, called by the line at its steps. It uses
// the line's connection and waits through net().
class NetProtocol {
 public:
  virtual ~NetProtocol() = default;
  NetProtocol() = default;
  NetProtocol(const NetProtocol&) = delete;
  NetProtocol& operator=(const NetProtocol&) = delete;

  // Right after the connect; false when the line is not to be used (the
  // device has said why, or the run is being stopped).
  virtual bool negotiate() { return true; }
  // What is to go to the server, in order; the line removes what it sent.
  virtual std::vector<uint8_t>& output() = 0;
  // Data for the far line, put at the end of the output.
  virtual void queueData(std::span<const uint8_t> data) = 0;
  // Bytes the server sent, as they come; may lose the line.
  virtual void take(std::span<const uint8_t> bytes) = 0;
  // After the reads of a pump, before the output goes out.
  virtual void taken() {}
  // The UART's format took effect, after the pacer has it.
  virtual void setFarLine(const LineFormat& /*format*/) {}
  virtual void sendModemLines(bool /*dtr*/, bool /*rts*/) {}
  // DSR where it does not follow DTR.
  virtual bool farDsr() = 0;
  // In a drain, once the data has gone out, before the far wire's end.
  virtual void beforeFarWire() {}
  // Waits for the server's word that its UART has sent the last byte; false
  // when there is none to wait for, and the clock says it instead.
  virtual bool farWireTold() { return false; }
  // In a drain, once the data has gone out, where the kernel holds bytes that
  // the server has not acknowledged yet: asks for what brings the
  // acknowledgement with it.
  virtual void hastenAcknowledgement() {}
  // The server's first words, for the note of a server that turned us away.
  virtual std::string firstWords() const = 0;

 protected:
  // The line this protocol runs on.
  NetLine& net() const { return *line_; }

 private:
  friend class NetLine;
  NetLine* line_ = nullptr;
};

class NetLine : public SerialDevice, private PacedLine::Line {
 public:
  struct Options {
    std::string host;
    std::string port;
    std::string name;                         // the wiring as the user wrote it, for notes
    bool dsrFollowsDtr = false;               // DSR reads as the DTR the UART drives
    std::shared_ptr<Clock> clock;             // null: the monotonic clock
    std::unique_ptr<NetTransport> transport;  // null: a TCP socket
    std::unique_ptr<LineLock> lock;           // null: the system's lock of the line
    std::function<bool()> interrupted;        // true once the run is asked to stop
    Diagnostics diagnostics = printDiagnostic;
    uint64_t connectTimeoutNs = 5'000'000'000;   // connect and option negotiation
    uint64_t answerTimeoutNs = 5'000'000'000;    // the server's answers to line settings
    uint64_t linesTimeoutNs = 1'000'000'000;     // the server's answers for DTR and RTS
    uint64_t deliveryTimeoutNs = 2'000'000'000;  // the server acknowledging what it got
    uint64_t closeTimeoutNs = 2'000'000'000;     // the server closing after us
    uint64_t stallTimeoutNs = 10'000'000'000;    // a server that takes no bytes at all
    // --timeout, in milliseconds: the limit on a server that takes no bytes,
    // in place of stallTimeoutNs.
    std::optional<uint32_t> timeoutMs;
  };

  NetLine(Options options, std::unique_ptr<NetProtocol> protocol);
  ~NetLine() override;
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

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
  PortStatus status() const override { return paced_.status(); }
  std::string name() const override { return options_.name; }

  // Connects if that has not been tried yet; true when the line works.
  bool usable() { return paced_.usable(); }
  // Between runs on a line kept open (a watch's loads): takes in what the
  // server sent meanwhile, and is true when the connection is no longer
  // there to use (the server closed or reset it, or it was lost), so that
  // the next run connects afresh. Notes nothing: only a connect that then
  // fails is a failure.
  bool endedMeanwhile() override;

  // For the line's protocol: its view of the connection, the run and the
  // far wire.
  const Options& options() const { return options_; }
  bool sending() const { return paced_.sending(); }
  bool stopRequested() const { return paced_.stopping(); }
  uint64_t now() { return options_.clock->nowNs(); }
  // A note as it is, and one naming the wiring.
  void note(const std::string& line) const { paced_.note(line); }
  void noteOnLine(const std::string& text) const { paced_.noteOnLine(text); }
  // The connection cannot be used: noted, and closed.
  bool refuse(const std::string& reason);
  // The connection failed in use; `closed` when the server ended or reset it.
  void lost(const std::string& what, bool closed = false);
  // The line works but cannot be used: LineLost, with this note.
  void unusable(const std::string& text);

  // Reads what the server sent and sends what is due, without waiting. Not
  // `read` where a wait has just found nothing to read, or where the line
  // reads in its next wait anyway: a read that finds nothing costs a system
  // call.
  void pump(bool read = true);
  // Waits until `done` holds, the line fails, the run is being stopped or
  // the time runs out; true when `done` held. Each wait is at most `sliceNs`.
  bool waitFor(const std::function<bool()>& done, uint64_t timeoutNs,
               uint64_t sliceNs = Pacer::kCreditNs);
  // Sleeps until the time given, woken by nothing the server sends; takes
  // in and answers what it sent at the end of each slice of the wait.
  void idleUntil(uint64_t untilNs);
  // The far wire on the line clock, and the line time since it was last idle.
  const LineClock& line() const { return paced_.lineClock(); }
  uint64_t busyNs() const;

 private:
  using State = PacedLine::State;

  // For the skeleton: the connect and the protocol's negotiation; a rest
  // takes in and answers what the server sends.
  bool open() override;
  bool rest(uint64_t untilNs, uint64_t ns) override;
  // Sends the whole output, waiting for room; false when the line failed or
  // the run is being stopped.
  bool flushAll();
  // True when the server has acknowledged every byte sent (or the transport
  // cannot tell); `left`: how many it has not.
  bool delivered(size_t& left);
  // Waits until the server has acknowledged every byte sent; a line lost
  // when it has not within the time limit.
  void awaitDelivery();
  // When the far wire is sure to be quiet: its end on the line clock plus a margin.
  uint64_t quietAtNs() const;
  // Waits until the far UART has sent the last byte: told by the server where
  // it tells, else by the line clock and its margin.
  void awaitFarWire();
  void closeConnection();

  Options options_;
  std::unique_ptr<NetProtocol> protocol_;
  // The state, the pacer and the far wire's clock, and the limit on a server
  // that takes nothing.
  PacedLine paced_;
  std::vector<uint8_t> held_;  // data taken but not yet handed over
  bool sentData_ = false;      // a data byte has gone to the server
  bool dtr_ = false;
  uint64_t busySinceNs_ = 0;  // when the far wire last began to work after being idle
};

}  // namespace tavo
