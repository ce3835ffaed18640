// The telnet byte layer: doubling, option answers and COM port messages,
// with the server's bytes split at every possible point.
#include "port/net/telnet.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavo::telnet {
namespace {

using Bytes = std::vector<uint8_t>;

// A lone 255 on the wire starts a telnet command, so a data byte of that value has to go out
// twice: 01 FF 02 becomes 01 FF FF 02. Bytes such as 0xFA mean something only after an IAC, hence
// they pass through single.
TEST(Telnet, DataDoublesEveryIac) {
  const struct {
    Bytes data;
    Bytes wire;
  } cases[] = {
      {{}, {}},
      {{0x41}, {0x41}},
      {{0xFF}, {0xFF, 0xFF}},
      {{0x01, 0xFF, 0x02}, {0x01, 0xFF, 0xFF, 0x02}},
      {{0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{0xFE, 0xFA, 0xF0}, {0xFE, 0xFA, 0xF0}},  // DONT, SB, SE values are plain data
  };
  for (const auto& c : cases) {
    Bytes out;
    appendEscaped(out, c.data);
    EXPECT_EQ(out, c.wire);
  }
}

// Only what lies between the opening 255 250 44 and the closing 255 240 is doubled; the framing
// IACs stay single, or the server could not find the start and end of the message. 115,200 is
// 0x0001C200, sent high byte first as 00 01 C2 00.
TEST(Telnet, ComPortCommandsDoubleIacInsideTheirValues) {
  const struct {
    uint8_t command;
    Bytes value;
    Bytes wire;
  } cases[] = {
      // SET-BAUDRATE 115,200, network order
      {kSetBaudrate, {0x00, 0x01, 0xC2, 0x00}, {255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240}},
      // a rate of 255 baud: its low byte is IAC
      {kSetBaudrate, {0x00, 0x00, 0x00, 0xFF}, {255, 250, 44, 1, 0, 0, 0, 0xFF, 0xFF, 255, 240}},
      {kSetControl, {kControlDtrOn}, {255, 250, 44, 5, 8, 255, 240}},
      {kSetModemstateMask, {0x22}, {255, 250, 44, 11, 0x22, 255, 240}},
      // a command byte of 255 is subnegotiation data as well
      {0xFF, {0x01}, {255, 250, 44, 0xFF, 0xFF, 0x01, 255, 240}},
  };
  for (const auto& c : cases) {
    Bytes out;
    appendComPort(out, c.command, c.value);
    EXPECT_EQ(out, c.wire);
  }
}

// The nine bytes are WILL BINARY, DO BINARY and WILL COM-PORT-OPTION, in that order. Sending them
// settles nothing: ready() stays false until the server replies.
TEST(Telnet, StartAsksForBinaryBothWaysAndOffersTheComPortOption) {
  TelnetSession s;
  s.start();
  EXPECT_EQ(s.output(), (Bytes{255, 251, 0, 255, 253, 0, 255, 251, 44}));
  EXPECT_FALSE(s.ready());
}

struct ReceiveCase {
  const char* what;
  Bytes fromServer;
  Bytes answer;  // what the session says back (after its opening requests)
  std::vector<ComPortMessage> messages;
  // Counted after undoubling and without commands: 41 FF FF 42 is four bytes on the wire but three
  // of data.
  uint64_t dataBytes;
};

// Replies to the session's own opening requests must draw no answer, or the two ends could go on
// confirming each other forever. The server's message codes are the client's plus 100, so 101
// answers command 1 and 105 answers command 5.
const ReceiveCase kReceiveCases[] = {
    {"agreement to our requests is not answered",
     {255, 253, 0, 255, 251, 0, 255, 253, 44},
     {},
     {},
     0},
    {"echo is refused", {255, 251, 1}, {255, 254, 1}, {}, 0},
    {"terminal type is refused", {255, 253, 24}, {255, 252, 24}, {}, 0},
    {"go-ahead suppression is agreed both ways",
     {255, 251, 3, 255, 253, 3},
     {255, 253, 3, 255, 251, 3},
     {},
     0},
    {"an offer repeated is answered once", {255, 251, 3, 255, 251, 3}, {255, 253, 3}, {}, 0},
    {"the server's own COM port option is agreed", {255, 251, 44}, {255, 253, 44}, {}, 0},
    {"a modem state notice", {255, 250, 44, 107, 0x20, 255, 240}, {}, {{107, {0x20}}}, 0},
    {"a rate answer with a doubled IAC",
     {255, 250, 44, 101, 0, 0, 0, 255, 255, 255, 240},
     {},
     {{101, {0, 0, 0, 0xFF}}},
     0},
    {"data with a doubled IAC counts once", {0x41, 255, 255, 0x42}, {}, {}, 3},
    {"NOP and a stray SE are nothing", {255, 241, 255, 240, 0x41}, {}, {}, 1},
    {"another option's subnegotiation is ignored", {255, 250, 24, 1, 255, 240}, {}, {}, 0},
    {"a command inside a subnegotiation ends it",
     {255, 250, 44, 107, 0x20, 255, 251, 1},
     {255, 254, 1},
     {{107, {0x20}}},
     0},
    {"two messages back to back",
     {255, 250, 44, 105, 8, 255, 240, 255, 250, 44, 105, 11, 255, 240},
     {},
     {{105, {8}}, {105, {11}}},
     0},
};

TEST(Telnet, ServerBytesGiveTheSameResultWhereverTheReadsSplitThem) {
  for (const ReceiveCase& c : kReceiveCases) {
    // Whole, then every split into two reads, then one byte per read.
    std::vector<std::vector<Bytes>> feeds = {{c.fromServer}};
    // Starting at 1 and stopping short of the size keeps both pieces non-empty. A 3-byte case is
    // thus fed four ways: 3, 1+2, 2+1 and 1+1+1.
    for (size_t cut = 1; cut < c.fromServer.size(); ++cut) {
      feeds.push_back({Bytes(c.fromServer.begin(), c.fromServer.begin() + cut),
                       Bytes(c.fromServer.begin() + cut, c.fromServer.end())});
    }
    std::vector<Bytes> single;
    for (uint8_t b : c.fromServer) single.push_back({b});
    feeds.push_back(single);
    for (const auto& feed : feeds) {
      // Each feed needs its own session, because agreed options and the data count carry over from
      // one receive() to the next.
      TelnetSession s;
      s.start();
      // Drops the opening requests from the output only; the session still remembers having made
      // them, which is why agreement to them goes unanswered.
      s.output().clear();
      for (const Bytes& piece : feed) s.receive(piece);
      EXPECT_EQ(s.output(), c.answer) << c.what << ", " << feed.size() << " reads";
      EXPECT_EQ(s.takeMessages(), c.messages) << c.what << ", " << feed.size() << " reads";
      EXPECT_EQ(s.dataBytesReceived(), c.dataBytes) << c.what;
    }
  }
}

TEST(Telnet, TheFirstDataIsKeptWithoutTheCommandsAroundIt) {
  TelnetSession s;
  s.start();
  const std::string text = "Port already in use\r\n";
  Bytes in = {255, 251, 3, 255, 251, 44};
  in.insert(in.end(), text.begin(), text.end());
  // The first two 255s are one escaped data byte, which firstData() must hold as a single 0xFF;
  // the third opens a modem state message that must leave no trace there.
  in.insert(in.end(), {255, 255, 255, 250, 44, 107, 0, 255, 240});
  s.receive(in);
  EXPECT_EQ(s.firstData(), text + "\xFF");
  // With the 22 data bytes already received this makes 222, more than is kept, so the size stops
  // at the limit.
  s.receive(Bytes(200, 'x'));
  EXPECT_EQ(s.firstData().size(), TelnetSession::kKeptData);
}

// Whatever a server sends, the session answers only with whole option
// replies, and its messages stay short.
TEST(Telnet, AnyServerBytesGiveOnlyWellFormedAnswers) {
  // A fixed seed gives the same byte sequences on every run, so a failing round can be repeated.
  // The generator returns bits 16 to 23 because the lowest bits of such a generator repeat after
  // very few steps.
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return static_cast<uint8_t>(x >> 16);
  };
  for (int round = 0; round < 2'000; ++round) {
    TelnetSession s;
    s.start();
    s.output().clear();
    Bytes in(1 + next() % 64);
    // Mostly commands, so that every state is reached.
    for (uint8_t& b : in)
      b = next() % 3 == 0 ? uint8_t{255}
                          : static_cast<uint8_t>(next() % 8 == 0 ? next() : 240 + next() % 16);
    s.receive(in);
    const Bytes& out = s.output();
    // Must hold before the loop runs, since the loop reads out[i + 1] on the strength of it.
    ASSERT_EQ(out.size() % 3, 0u);
    for (size_t i = 0; i < out.size(); i += 3) {
      EXPECT_EQ(out[i], kIac);
      EXPECT_TRUE(out[i + 1] >= kWill && out[i + 1] <= kDont);
    }
    for (const ComPortMessage& m : s.takeMessages()) EXPECT_LE(m.value.size(), 64u);
  }
}

// Only the server's two DOs are needed here: ready() turns true although no WILL BINARY has come
// for the other direction.
TEST(Telnet, ReadyOnceBinaryAndTheComPortOptionAreAgreed) {
  TelnetSession s;
  s.start();
  s.receive(Bytes{255, 253, 0});  // DO BINARY
  EXPECT_FALSE(s.ready());
  s.receive(Bytes{255, 253, 44});  // DO COM-PORT-OPTION
  EXPECT_TRUE(s.ready());
  EXPECT_EQ(s.ours(kComPort), TelnetSession::Option::Yes);
  // Turned off later by the server: answered, and no longer ready.
  s.output().clear();
  // The same DONT is answered here and not when it refuses the opening offer: this one changes an
  // option already in force, so the server is owed a WONT.
  s.receive(Bytes{255, 254, 44});
  EXPECT_EQ(s.output(), (Bytes{255, 252, 44}));
  EXPECT_FALSE(s.ready());
  EXPECT_FALSE(s.refusedOurs(kComPort));  // it was agreed first
}

// The DONT is itself the reply to our WILL, so nothing goes back. Agreed binary mode alone does
// not make the session ready.
TEST(Telnet, ARefusedComPortOptionIsSeenAndNotAnswered) {
  TelnetSession s;
  s.start();
  s.output().clear();
  s.receive(Bytes{255, 253, 0, 255, 254, 44});
  EXPECT_TRUE(s.refusedOurs(kComPort));
  EXPECT_FALSE(s.ready());
  EXPECT_TRUE(s.output().empty());
}

// The overlong message is discarded whole rather than cut short, so no 107 with a partial value
// appears. Its closing 255 240 must still be recognised, or the short message and the echo offer
// after it would be swallowed too.
TEST(Telnet, AnOverlongSubnegotiationIsDroppedAndWhatFollowsStillCounts) {
  TelnetSession s;
  s.start();
  s.output().clear();
  Bytes in = {255, 250, 44, 107};
  in.insert(in.end(), 200, 0x20);
  in.insert(in.end(), {255, 240, 255, 250, 44, 107, 0x00, 255, 240, 255, 251, 1});
  s.receive(in);
  EXPECT_EQ(s.takeMessages(), (std::vector<ComPortMessage>{{107, {0x00}}}));
  EXPECT_EQ(s.output(), (Bytes{255, 254, 1}));
}

// Requests, data and COM port messages share one output queue and leave in call order. send() does
// not wait for the server's agreement, so a caller that needs binary mode has to check ready()
// first.
TEST(Telnet, DataGoesOutDoubledAfterWhatIsAlreadyQueued) {
  TelnetSession s;
  s.start();
  s.send(Bytes{0x02, 0xFF});
  const uint8_t dtrOn = kControlDtrOn;
  s.sendComPort(kSetControl, std::span<const uint8_t>(&dtrOn, 1));
  EXPECT_EQ(s.output(), (Bytes{255, 251, 0, 255, 253, 0, 255, 251, 44, 0x02, 0xFF, 0xFF, 255, 250,
                               44, 5, 8, 255, 240}));
}

}  // namespace
}  // namespace tavo::telnet
