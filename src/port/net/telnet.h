// The telnet side of a network serial line: the byte layer of a telnet
// connection with the COM port control option, without sockets.
//
// Principles of operation. A TelnetSession is fed what the server sent and
// is asked to encode what the program sends; everything it has to say in
// return (answers to the server's option requests, the program's own
// requests) collects in its output, which the caller sends in order with the
// data. Data bytes are IAC-doubled on the way out and undoubled on the way
// in, inside subnegotiation values as well, and a received IAC sequence may
// be split anywhere between two reads.
//
// Options follow the "Q method" of RFC 1143, so that neither side loops:
// each option has a state per direction (ours: WILL/WONT we send; the
// server's: DO/DONT we send), and a request is answered only when it changes
// that state. The session asks for BINARY both ways and offers COM-PORT-OPTION;
// it agrees to SUPPRESS-GO-AHEAD and to the server's own COM-PORT-OPTION, and
// refuses everything else (ECHO, terminal type, ...).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavo::telnet {

// RFC 854: the telnet commands.
constexpr uint8_t kSe = 240;    // end of subnegotiation
constexpr uint8_t kSb = 250;    // start of subnegotiation
constexpr uint8_t kWill = 251;  // sender will use an option
constexpr uint8_t kWont = 252;  // sender will not use an option
constexpr uint8_t kDo = 253;    // sender asks the receiver to use an option
constexpr uint8_t kDont = 254;  // sender asks the receiver not to use an option
constexpr uint8_t kIac = 255;   // "interpret as command"; doubled in data

// Options.
constexpr uint8_t kBinary = 0;    // RFC 856: 8-bit data, no NVT translation
constexpr uint8_t kEcho = 1;      // RFC 857
constexpr uint8_t kSga = 3;       // RFC 858: suppress go-ahead
constexpr uint8_t kComPort = 44;  // RFC 2217: COM-PORT-OPTION

// RFC 2217: the COM-PORT-OPTION commands a client sends; the server answers
// each with the same command plus kServerReply.
constexpr uint8_t kSetBaudrate = 1;         // 4-byte rate, network order
constexpr uint8_t kSetDatasize = 2;         // 5 to 8
constexpr uint8_t kSetParity = 3;           // 1 none, 2 odd, 3 even, 4 mark, 5 space
constexpr uint8_t kSetStopsize = 4;         // 1 one, 2 two, 3 one and a half
constexpr uint8_t kSetControl = 5;          // see below
constexpr uint8_t kNotifyLinestate = 6;     // server to client: the line state byte
constexpr uint8_t kNotifyModemstate = 7;    // server to client: the modem state byte
constexpr uint8_t kSetLinestateMask = 10;   // which line state bits the client wants
constexpr uint8_t kSetModemstateMask = 11;  // which modem state bits the client wants
constexpr uint8_t kServerReply = 100;       // added to a command in the server's answer

// RFC 2217 SET-CONTROL values.
constexpr uint8_t kControlNoFlow = 1;
constexpr uint8_t kControlDtrOn = 8;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlRtsOn = 11;
constexpr uint8_t kControlRtsOff = 12;

// RFC 2217 line state bits: the server's UART has sent its last bit.
constexpr uint8_t kLineShiftEmpty = 0x40;

// RFC 2217 modem state bits.
constexpr uint8_t kModemDsr = 0x20;
constexpr uint8_t kModemDeltaDsr = 0x02;

// Appends data with every 0xFF doubled.
void appendEscaped(std::vector<uint8_t>& out, std::span<const uint8_t> data);
// IAC SB COM-PORT-OPTION command value IAC SE, command and value escaped.
void appendComPort(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> value);

// One COM-PORT-OPTION subnegotiation from the server, value undoubled.
struct ComPortMessage {
  uint8_t command = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const ComPortMessage&, const ComPortMessage&) = default;
};

class TelnetSession {
 public:
  enum class Option : uint8_t { No, Yes, WantYes, WantNo };

  // The requests the client opens with: WILL BINARY, DO BINARY, WILL
  // COM-PORT-OPTION, in the output.
  void start();
  // Takes bytes from the server. Answers go to the output; COM-PORT-OPTION
  // messages collect in messages(); data bytes are counted and dropped
  // (the emulator never sends; what the line picks up is noise).
  void receive(std::span<const uint8_t> bytes);
  // Data for the line, escaped, at the end of the output.
  void send(std::span<const uint8_t> data) { appendEscaped(output_, data); }
  void sendComPort(uint8_t command, std::span<const uint8_t> value) {
    appendComPort(output_, command, value);
  }

  // What is to go to the server, in order; the caller removes what it sent.
  std::vector<uint8_t>& output() { return output_; }
  // The server's COM-PORT-OPTION messages since the last take.
  std::vector<ComPortMessage> takeMessages();

  Option ours(uint8_t option) const { return ours_[option]; }
  Option theirs(uint8_t option) const { return theirs_[option]; }
  // Our side of BINARY and COM-PORT-OPTION agreed: data and COM port
  // commands may go out.
  bool ready() const { return ours_[kBinary] == Option::Yes && ours_[kComPort] == Option::Yes; }
  // True once the server refused an option we asked to use (DONT after our WILL).
  bool refusedOurs(uint8_t option) const { return refusedOurs_[option]; }
  uint64_t dataBytesReceived() const { return dataBytes_; }
  // Every WILL, WONT, DO and DONT the server sent: a server that never stops
  // asking gets an answer to each request that it repeats, so the caller
  // bounds how many it takes.
  uint64_t optionRequests() const { return optionRequests_; }
  // The first data bytes the server sent (up to kKeptData), for a note: a
  // server that turns a client away may say why.
  const std::string& firstData() const { return firstData_; }
  static constexpr size_t kKeptData = 80;

 private:
  enum class State : uint8_t { Data, Iac, Verb, Sub, SubIac };
  static constexpr size_t kMaxSub = 64;  // longer subnegotiations are cut

  void command(uint8_t verb, uint8_t option);
  void endSub();
  void data(uint8_t b);
  void reply(uint8_t verb, uint8_t option);

  std::array<Option, 256> ours_{};
  std::array<Option, 256> theirs_{};
  std::array<bool, 256> refusedOurs_{};
  State state_ = State::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  bool subCut_ = false;
  std::vector<uint8_t> output_;
  std::vector<ComPortMessage> messages_;
  uint64_t dataBytes_ = 0;
  uint64_t optionRequests_ = 0;
  std::string firstData_;
};

}  // namespace tavo::telnet
