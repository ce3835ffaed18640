#include "port/net/rfc2217_device.h"

#include <algorithm>
#include <span>
#include <utility>

#include "port/net/net_connect.h"

namespace tavo {

namespace {

// A server that tells when its UART's shift register is empty is waited for
// instead, from the far wire's end on the line clock, up to 50 ms (a round
// trip and a server that polls its UART) and 1/20 of the stretch (a UART 5 %
// slow, beyond what any receiver takes). A notice that does not come within
// that is a server whose notices are not to be trusted: the clock from then on.
constexpr uint64_t kNoticeWaitNs = 50'000'000;
constexpr uint64_t kNoticeWaitShare = 20;
// A server may answer a setting before its device has taken it: ser2net was
// seen to pass the first bytes on at the line's old rate under load. It
// handles its client's requests in order, so once it has answered a question
// about the rate asked after the settings, they have been carried out. A
// server that does not answer questions is waited for this long.
constexpr uint64_t kSettingsQuestionNs = 1'000'000'000;
// What may wait to go to the server: the data is paced to a few hundred
// bytes and the answers to a server's requests are few, so more than this is
// a server that talks and does not take what it is told.
constexpr size_t kOutputCap = 4096;
// Option requests a server may make in one connection: a server asks for a
// handful; one that keeps asking would get an answer to each for ever.
constexpr uint64_t kMaxOptionRequests = 100;
// The modem state bits asked for: DSR and its change, so that a falling DSR
// is notified too.
constexpr uint8_t kModemMask = telnet::kModemDsr | telnet::kModemDeltaDsr;

// RFC 2217 codes of the line format.
uint8_t parityCode(Parity p) {
  switch (p) {
    case Parity::None:
      return 1;
    case Parity::Odd:
      return 2;
    case Parity::Even:
      return 3;
    case Parity::Mark:
      return 4;
    case Parity::Space:
      return 5;
  }
  return 1;
}
uint8_t stopCode(StopBits s) {
  switch (s) {
    case StopBits::One:
      return 1;
    case StopBits::Two:
      return 2;
    case StopBits::OneAndHalf:
      return 3;
  }
  return 1;
}

// SET-CONTROL answers come in groups: outbound flow control, DTR, RTS. An
// answer settles the oldest request of its group.
int answerGroup(uint8_t command, const std::vector<uint8_t>& value) {
  if (command != telnet::kServerReply + telnet::kSetControl || value.empty()) return 0;
  const uint8_t v = value[0];
  if (v <= 3) return 1;
  if (v >= 7 && v <= 9) return 2;
  if (v >= 10 && v <= 12) return 3;
  return 4 + v;
}

bool isModemLineAnswer(uint8_t command, const std::vector<uint8_t>& value) {
  const int group = answerGroup(command, value);
  return group == 2 || group == 3;
}

std::string describeAnswer(uint8_t command, const std::vector<uint8_t>& value) {
  const uint8_t asked = static_cast<uint8_t>(command - telnet::kServerReply);
  const uint32_t v0 = value.empty() ? 0 : value[0];
  switch (asked) {
    case telnet::kSetBaudrate: {
      uint32_t rate = 0;
      for (size_t i = 0; i < value.size() && i < 4; ++i) rate = rate << 8 | value[i];
      return std::to_string(rate) + " baud";
    }
    case telnet::kSetDatasize:
      return std::to_string(v0) + " data bits";
    case telnet::kSetParity:
      return "parity code " + std::to_string(v0);
    case telnet::kSetStopsize:
      return "stop bit code " + std::to_string(v0);
    default:
      return "control code " + std::to_string(v0);
  }
}

}  // namespace

bool Rfc2217Protocol::negotiate() {
  session_.start();
  using telnet::kBinary;
  using telnet::kComPort;
  const bool settled = net().waitFor(
      [this] {
        return session_.ready() || session_.refusedOurs(kComPort) || session_.refusedOurs(kBinary);
      },
      net().options().connectTimeoutNs);
  if (!net().sending() || net().stopRequested()) return false;
  if (session_.refusedOurs(kComPort)) {
    return net().refuse("the server refused COM-PORT-OPTION: it does not speak RFC 2217");
  }
  if (session_.refusedOurs(kBinary)) return net().refuse("the server refused binary transmission");
  if (!settled) {
    return net().refuse("no answer to the RFC 2217 negotiation within " +
                        secondsText(net().options().connectTimeoutNs));
  }
  if (!net().options().dsrFollowsDtr) {
    const uint8_t mask = kModemMask;
    session_.sendComPort(telnet::kSetModemstateMask, std::span<const uint8_t>(&mask, 1));
  }
  // Notices of the far UART's shift register, where the server has them.
  const uint8_t lineMask = telnet::kLineShiftEmpty;
  session_.sendComPort(telnet::kSetLinestateMask, std::span<const uint8_t>(&lineMask, 1));
  net().pump();
  return net().sending();
}

void Rfc2217Protocol::queueData(std::span<const uint8_t> data) {
  farEmpty_ = false;  // until the server tells otherwise, after these bytes
  session_.send(data);
}

void Rfc2217Protocol::take(std::span<const uint8_t> bytes) {
  session_.receive(bytes);
  if (session_.optionRequests() > kMaxOptionRequests) {
    return net().lost("the server keeps negotiating telnet options (more than " +
                      std::to_string(kMaxOptionRequests) + " requests)");
  }
  if (output().size() > kOutputCap) {
    return net().lost("the server sends and does not take what it is answered (more than " +
                      std::to_string(kOutputCap) + " bytes waiting)");
  }
}

void Rfc2217Protocol::taken() {
  for (telnet::ComPortMessage& message : session_.takeMessages()) {
    if (message.command == telnet::kServerReply + telnet::kNotifyModemstate) {
      if (!message.value.empty()) dsr_ = (message.value[0] & telnet::kModemDsr) != 0;
      continue;
    }
    if (message.command == telnet::kServerReply + telnet::kNotifyLinestate) {
      if (message.value.empty()) continue;
      // A server that reports the bit clear and never set does not know it
      // (ser2net on a pseudo-terminal): only one that has told it set is heard.
      farEmpty_ = (message.value[0] & telnet::kLineShiftEmpty) != 0;
      tellsEmpty_ = tellsEmpty_ || farEmpty_;
      continue;
    }
    if (message.command == telnet::kServerReply + telnet::kSetBaudrate) ++rateAnswers_;
    const int group = answerGroup(message.command, message.value);
    auto match = std::find_if(expected_.begin(), expected_.end(), [&](const Expected& e) {
      return e.command == message.command && answerGroup(e.command, e.value) == group;
    });
    if (match == expected_.end()) continue;  // an answer nobody waits for
    if (match->value != message.value && !isModemLineAnswer(message.command, message.value)) {
      wrongAnswers_.push_back(describeAnswer(message.command, message.value));
    }
    expected_.erase(match);
  }
}

void Rfc2217Protocol::expect(uint8_t command, std::vector<uint8_t> value) {
  expected_.push_back(
      Expected{static_cast<uint8_t>(command + telnet::kServerReply), std::move(value)});
}

void Rfc2217Protocol::setFarLine(const LineFormat& format) {
  using namespace telnet;
  const std::vector<uint8_t> rate = {
      static_cast<uint8_t>(format.baud >> 24), static_cast<uint8_t>(format.baud >> 16),
      static_cast<uint8_t>(format.baud >> 8), static_cast<uint8_t>(format.baud)};
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> settings = {
      {kSetBaudrate, rate},
      {kSetDatasize, {format.dataBits}},
      {kSetParity, {parityCode(format.parity)}},
      {kSetStopsize, {stopCode(format.stopBits)}},
      {kSetControl, {kControlNoFlow}},
  };
  wrongAnswers_.clear();
  for (const auto& [command, value] : settings) {
    session_.sendComPort(command, value);
    expect(command, value);
  }
  ++ratesAsked_;
  // The question goes with the settings: one round trip brings every answer.
  askRate();
  const size_t carriedOut = ratesAsked_;
  auto settingsPending = [this] {
    return std::any_of(expected_.begin(), expected_.end(),
                       [](const Expected& e) { return !isModemLineAnswer(e.command, e.value); });
  };
  const bool answered =
      net().waitFor([&] { return !settingsPending(); }, net().options().answerTimeoutNs);
  if (!net().sending() || net().stopRequested()) return;
  const std::string wanted = std::to_string(format.baud) + " " + format.text();
  std::string why;
  if (!wrongAnswers_.empty()) {
    why = "the server answered";
    for (size_t i = 0; i < wrongAnswers_.size(); ++i) {
      why += (i ? ", " : " ") + wrongAnswers_[i];
    }
  } else if (!answered) {
    why = "no answer from the server within " + secondsText(net().options().answerTimeoutNs);
  } else {
    net().waitFor([&] { return rateAnswers_ >= carriedOut; }, kSettingsQuestionNs);
    return;
  }
  net().unusable("cannot set the line to " + wanted + ", so it cannot be used: " + why);
}

void Rfc2217Protocol::askRate() {
  const uint8_t ask[4] = {0, 0, 0, 0};
  session_.sendComPort(telnet::kSetBaudrate, ask);
  ++ratesAsked_;
}

void Rfc2217Protocol::sendModemLines(bool dtr, bool rts) {
  using namespace telnet;
  auto control = [this](uint8_t value) {
    session_.sendComPort(kSetControl, std::span<const uint8_t>(&value, 1));
    if (!linesUnconfirmed_ && !net().options().dsrFollowsDtr) expect(kSetControl, {value});
  };
  if (sentDtr_ != static_cast<int>(dtr)) control(dtr ? kControlDtrOn : kControlDtrOff);
  if (sentRts_ != static_cast<int>(rts)) control(rts ? kControlRtsOn : kControlRtsOff);
  sentDtr_ = dtr;
  sentRts_ = rts;
  net().pump();
}

void Rfc2217Protocol::beforeFarWire() {
  if (net().options().dsrFollowsDtr || linesUnconfirmed_) return;
  auto linesPending = [this] {
    return std::any_of(expected_.begin(), expected_.end(),
                       [](const Expected& e) { return isModemLineAnswer(e.command, e.value); });
  };
  if (!linesPending() ||
      net().waitFor([&] { return !linesPending(); }, net().options().linesTimeoutNs) ||
      !net().sending() || net().stopRequested()) {
    return;
  }
  linesUnconfirmed_ = true;
  std::erase_if(expected_, [](const Expected& e) { return isModemLineAnswer(e.command, e.value); });
  net().noteOnLine(
      "the server does not confirm DTR and RTS, so its line may have no modem control lines (add "
      "\",dsr=dtr\" to the wiring when the emulator is known to be there)");
}

bool Rfc2217Protocol::farWireTold() {
  if (!tellsEmpty_ || noticesLate_) return false;
  // Not before the clock's end: a notice sent just before the last bytes
  // reached the server may still arrive after they were handed over.
  const uint64_t end = net().line().idleAtNs();
  net().idleUntil(end);
  const uint64_t bound = end + kNoticeWaitNs + net().busyNs() / kNoticeWaitShare;
  const uint64_t t = net().now();
  if (net().waitFor([this] { return farEmpty_; }, bound > t ? bound - t : 0)) return true;
  if (!net().sending() || net().stopRequested()) return true;
  noticesLate_ = true;
  return false;
}

void Rfc2217Protocol::hastenAcknowledgement() {
  askRate();
  net().pump();
}

}  // namespace tavo
