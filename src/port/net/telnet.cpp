#include "port/net/telnet.h"

namespace tavo::telnet {

namespace {

// What the client agrees to when the server asks: BINARY both ways, the COM
// port option both ways, and no go-ahead. Anything else is refused.
bool wanted(uint8_t option) {
  return option == kBinary || option == kComPort || option == kSga;
}

}  // namespace

void appendEscaped(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  for (uint8_t b : data) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
}

void appendComPort(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> value) {
  out.insert(out.end(), {kIac, kSb, kComPort});
  // The command is subnegotiation data like the value: a 255 in it is doubled too.
  appendEscaped(out, std::span<const uint8_t>(&command, 1));
  appendEscaped(out, value);
  out.insert(out.end(), {kIac, kSe});
}

void TelnetSession::start() {
  ours_[kBinary] = Option::WantYes;
  reply(kWill, kBinary);
  theirs_[kBinary] = Option::WantYes;
  reply(kDo, kBinary);
  ours_[kComPort] = Option::WantYes;
  reply(kWill, kComPort);
}

std::vector<ComPortMessage> TelnetSession::takeMessages() {
  std::vector<ComPortMessage> taken;
  taken.swap(messages_);
  return taken;
}

void TelnetSession::reply(uint8_t verb, uint8_t option) {
  output_.insert(output_.end(), {kIac, verb, option});
}

void TelnetSession::receive(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    switch (state_) {
      case State::Data:
        if (b == kIac) {
          state_ = State::Iac;
        } else {
          data(b);
        }
        break;
      case State::Iac:
        if (b == kIac) {
          data(kIac);
          state_ = State::Data;
        } else if (b == kSb) {
          sub_.clear();
          subCut_ = false;
          state_ = State::Sub;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::Verb;
        } else {
          state_ = State::Data;  // NOP, GA, a stray SE and the like: nothing to do
        }
        break;
      case State::Verb:
        command(verb_, b);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac) {
          state_ = State::SubIac;
        } else if (sub_.size() < kMaxSub) {
          sub_.push_back(b);
        } else {
          subCut_ = true;
        }
        break;
      case State::SubIac:
        if (b == kIac) {
          if (sub_.size() < kMaxSub) {
            sub_.push_back(kIac);
          } else {
            subCut_ = true;
          }
          state_ = State::Sub;
        } else if (b == kSe) {
          endSub();
          state_ = State::Data;
        } else {
          // A command inside a subnegotiation ends it; the command counts.
          endSub();
          state_ = State::Iac;
          receive(std::span<const uint8_t>(&b, 1));
        }
        break;
    }
  }
}

void TelnetSession::data(uint8_t b) {
  ++dataBytes_;
  if (firstData_.size() < kKeptData) firstData_ += static_cast<char>(b);
}

void TelnetSession::endSub() {
  if (subCut_ || sub_.size() < 2 || sub_[0] != kComPort) return;
  messages_.push_back(ComPortMessage{sub_[1], std::vector<uint8_t>(sub_.begin() + 2, sub_.end())});
}

void TelnetSession::command(uint8_t verb, uint8_t option) {
  ++optionRequests_;
  // DO and DONT speak of our use of the option, answered WILL or WONT; WILL
  // and WONT of the server's, answered DO or DONT. One state machine for both.
  const bool ours = verb == kDo || verb == kDont;
  const bool enable = verb == kDo || verb == kWill;
  const uint8_t yes = ours ? kWill : kDo;
  const uint8_t no = ours ? kWont : kDont;
  Option& state = ours ? ours_[option] : theirs_[option];
  if (enable) {
    switch (state) {
      case Option::No:
        if (wanted(option)) {
          state = Option::Yes;
          reply(yes, option);
        } else {
          reply(no, option);
        }
        break;
      case Option::WantYes:
        state = Option::Yes;
        break;
      case Option::WantNo:
        state = Option::No;  // an answer out of turn; RFC 1143 leaves it off
        break;
      case Option::Yes:
        break;
    }
    return;
  }
  switch (state) {
    case Option::Yes:
      state = Option::No;
      reply(no, option);
      break;
    case Option::WantYes:
      if (ours) refusedOurs_[option] = true;
      state = Option::No;
      break;
    case Option::WantNo:
      state = Option::No;
      break;
    case Option::No:
      break;
  }
}

}  // namespace tavo::telnet
