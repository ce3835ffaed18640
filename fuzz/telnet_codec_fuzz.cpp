// The telnet byte layer of a network serial line, fed anything a server may
// send.
//
// Principles of operation: after the first byte, the input is what the
// server sent. It is fed to a started session three ways: whole, in short
// reads cut at points taken from the bytes themselves (so that the cuts fall
// inside IAC sequences and subnegotiations), and one byte per read; with the
// short reads, the answers and messages are taken after every read, as the
// line does. All three must end in the same state. Then the harness checks
// what the session made of it: its answers are whole option commands, no
// more than the commands that could have asked for them, and agree only to
// the options the client uses; the data kept and every COM port message
// survive their own encoder; a subnegotiation that never ends takes no more
// memory than a short one. Apart from that, the input orders the delivery
// between two sessions that answer each other: they settle and agree.
// Every violation traps, so that libFuzzer keeps the input.
//
// Input layout: byte 0 picks the cut points of the short reads; the rest is
// the server's bytes.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "port/net/telnet.h"

namespace {

using namespace tavo::telnet;
using Bytes = std::vector<uint8_t>;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The longest COM port value that arrives whole: the session keeps 64 bytes
// of a subnegotiation, the option and the command among them.
constexpr size_t kLongestValue = 62;

// Everything the session shows after a feed.
struct Seen {
  Bytes output;
  std::vector<ComPortMessage> messages;
  uint64_t dataBytes = 0;
  std::string firstData;
  std::vector<TelnetSession::Option> ours, theirs;
  std::vector<bool> refused;
  bool ready = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void collect(TelnetSession& s, Seen& seen) {
  Bytes& out = s.output();
  seen.output.insert(seen.output.end(), out.begin(), out.end());
  out.clear();
  for (ComPortMessage& m : s.takeMessages()) seen.messages.push_back(std::move(m));
}

void finishSeen(TelnetSession& s, Seen& seen) {
  collect(s, seen);
  seen.dataBytes = s.dataBytesReceived();
  seen.firstData = s.firstData();
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<uint8_t>(option);
    seen.ours.push_back(s.ours(o));
    seen.theirs.push_back(s.theirs(o));
    seen.refused.push_back(s.refusedOurs(o));
  }
  seen.ready = s.ready();
}

// The session's opening requests stay out of `output`, so that only the
// answers to the server are compared and checked.
Seen feedWhole(std::span<const uint8_t> server) {
  TelnetSession s;
  s.start();
  s.output().clear();
  Seen seen;
  s.receive(server);
  finishSeen(s, seen);
  return seen;
}

Seen feedInReads(std::span<const uint8_t> server, uint8_t cutSeed) {
  TelnetSession s;
  s.start();
  s.output().clear();
  Seen seen;
  size_t at = 0;
  while (at < server.size()) {
    // Reads of 1 to 7 bytes, their lengths taken from the bytes they start at.
    const size_t length = 1 + static_cast<size_t>((server[at] * 31u + cutSeed) % 7u);
    const size_t n = std::min(length, server.size() - at);
    s.receive(server.subspan(at, n));
    collect(s, seen);
    at += n;
  }
  finishSeen(s, seen);
  return seen;
}

Seen feedByteByByte(std::span<const uint8_t> server) {
  TelnetSession s;
  s.start();
  s.output().clear();
  Seen seen;
  for (size_t i = 0; i < server.size(); ++i) s.receive(server.subspan(i, 1));
  finishSeen(s, seen);
  return seen;
}

bool agreed(uint8_t option) {
  return option == kBinary || option == kSga || option == kComPort;
}

// Answers are option commands only: IAC, a verb, an option; the session
// agrees (WILL, DO) to the options it uses only.
void checkAnswers(const Bytes& out, size_t serverBytes) {
  require(out.size() % 3 == 0);
  // An answer needs a command of three bytes to ask for it.
  require(out.size() <= serverBytes);
  for (size_t i = 0; i < out.size(); i += 3) {
    require(out[i] == kIac);
    const uint8_t verb = out[i + 1];
    require(verb >= kWill && verb <= kDont);
    if (verb == kWill || verb == kDo) require(agreed(out[i + 2]));
  }
}

void checkStates(const Seen& seen) {
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<uint8_t>(option);
    if (!agreed(o)) {
      require(seen.ours[option] == TelnetSession::Option::No);
      require(seen.theirs[option] == TelnetSession::Option::No);
    }
    // Only what the client asked for can be refused.
    if (seen.refused[option]) require(o == kBinary || o == kComPort);
  }
  require(seen.firstData.size() == std::min<uint64_t>(seen.dataBytes, TelnetSession::kKeptData));
  for (const ComPortMessage& m : seen.messages) require(m.value.size() <= kLongestValue);
}

// Two sessions that follow the same rules, one standing for the server,
// answer each other from their opening requests on, their bytes delivered
// in pieces and in an order taken from the input: the option rules must
// not loop, and once both are quiet they agree on every option.
void checkTheyAgree(std::span<const uint8_t> schedule) {
  TelnetSession client;
  client.start();
  TelnetSession peer;
  peer.start();
  Bytes toPeer, toClient;
  auto deliver = [](TelnetSession& from, Bytes& pending, TelnetSession& to, size_t most) {
    Bytes& out = from.output();
    pending.insert(pending.end(), out.begin(), out.end());
    out.clear();
    const size_t n = std::min(most, pending.size());
    const Bytes piece(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    to.receive(piece);
  };
  for (uint8_t b : schedule) {
    const size_t most = 1 + (b >> 1);
    if (b & 1) {
      deliver(peer, toClient, client, most);
    } else {
      deliver(client, toPeer, peer, most);
    }
  }
  for (int round = 0;; ++round) {
    require(round < 16);
    if (client.output().empty() && peer.output().empty() && toPeer.empty() && toClient.empty())
      break;
    deliver(client, toPeer, peer, SIZE_MAX);
    deliver(peer, toClient, client, SIZE_MAX);
  }
  require(client.ready() && peer.ready());
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<uint8_t>(option);
    using enum TelnetSession::Option;
    require(client.ours(o) == No || client.ours(o) == Yes);
    require(client.theirs(o) == No || client.theirs(o) == Yes);
    require(client.ours(o) == peer.theirs(o));
    require(client.theirs(o) == peer.ours(o));
  }
}

// The data kept and the messages, encoded again by the session's own
// encoder, decode to the same.
void checkRoundTrips(const Seen& seen) {
  {
    Bytes wire;
    appendEscaped(wire,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seen.firstData.data()),
                                           seen.firstData.size()));
    TelnetSession s;
    s.receive(wire);
    require(s.firstData() == seen.firstData);
    require(s.dataBytesReceived() == seen.firstData.size());
    require(s.output().empty());
    require(s.takeMessages().empty());
  }
  {
    Bytes wire;
    for (const ComPortMessage& m : seen.messages) appendComPort(wire, m.command, m.value);
    TelnetSession s;
    s.receive(wire);
    require(s.takeMessages() == seen.messages);
    require(s.dataBytesReceived() == 0);
    require(s.output().empty());
  }
}

// The server's bytes taken as data and as a COM port value, through the
// encoder and back. A value too long to keep is dropped whole, and the
// message after it still arrives.
void checkEncoder(std::span<const uint8_t> bytes) {
  {
    Bytes wire;
    appendEscaped(wire, bytes);
    TelnetSession s;
    s.receive(wire);
    require(s.dataBytesReceived() == bytes.size());
    const size_t kept = std::min(bytes.size(), TelnetSession::kKeptData);
    require(s.firstData() == std::string(bytes.begin(), bytes.begin() + kept));
    require(s.output().empty());
  }
  if (!bytes.empty()) {
    const uint8_t command = bytes[0];
    const std::span<const uint8_t> value = bytes.subspan(1);
    const uint8_t after = 0x20;
    Bytes wire;
    appendComPort(wire, command, value);
    appendComPort(wire, kServerReply + kNotifyModemstate, std::span<const uint8_t>(&after, 1));
    TelnetSession s;
    s.receive(wire);
    std::vector<ComPortMessage> want;
    if (value.size() <= kLongestValue) {
      want.push_back({command, Bytes(value.begin(), value.end())});
    }
    want.push_back({kServerReply + kNotifyModemstate, {after}});
    require(s.takeMessages() == want);
    require(s.dataBytesReceived() == 0);
    require(s.output().empty());
  }
}

// A subnegotiation that never ends, many times longer than any message,
// holds no more memory than a few messages would.
void checkEndlessSubnegotiation(std::span<const uint8_t> bytes) {
  Bytes chunk;
  appendEscaped(chunk, bytes);
  if (chunk.empty()) chunk.push_back(0);
  TelnetSession s;
  s.start();
  s.output().clear();
  const Bytes opening = {kIac, kSb, kComPort, kServerReply + kNotifyModemstate};
  s.receive(opening);
  s.receive(chunk);  // the first part may set up the buffer
  const size_t before = __sanitizer_get_current_allocated_bytes();
  for (size_t fed = 0; fed < 4 * 1024; fed += chunk.size()) s.receive(chunk);
  const size_t after = __sanitizer_get_current_allocated_bytes();
  require(after <= before + 1024);
  require(s.output().empty());
  require(s.takeMessages().empty());
  require(s.dataBytesReceived() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t cutSeed = data[0];
  const std::span<const uint8_t> server(data + 1, size - 1);

  const Seen whole = feedWhole(server);
  require(feedInReads(server, cutSeed) == whole);
  require(feedByteByByte(server) == whole);

  checkAnswers(whole.output, server.size());
  checkStates(whole);
  checkTheyAgree(server);
  checkRoundTrips(whole);
  checkEncoder(server);
  checkEndlessSubnegotiation(server);
  return 0;
}
