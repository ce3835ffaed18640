// The connect loop over stand-in sockets in virtual time: each address in
// turn, one socket at a time, within one time limit, ended by a stop request.
#include "port/net/net_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavo {
namespace {

// Times in these tests are in nanoseconds, except pendingSince, which counts milliseconds.
constexpr uint64_t kSecond = 1'000'000'000;
// reasonFor() has words for this error alone; kNoSocket comes out as "error 24", so the reason
// reported shows which failure it came from.
constexpr int kRefused = 111;
constexpr int kNoSocket = 24;

// What one address does when connected to.
enum class Answer : uint8_t {
  Connects,       // at once
  ConnectsLater,  // after a wait of 100 ms
  Refuses,        // at once
  RefusesLater,   // after a wait of 100 ms
  NoSocket,       // no socket can be made for it
  NeverAnswers,
};

// Sockets whose addresses answer as a table says; time passes only in waits.
struct FakeSockets : ConnectSockets {
  std::vector<Answer> answers;  // by address: the address's first byte
  bool numeric = true;
  uint64_t now = 0;
  uint64_t longestWait = 0;
  int startedAt = -1;  // the address of the socket started, -1 for none
  int kept = -1;
  std::vector<int> tried;
  std::vector<int> dropped;
  // When the socket was started, in whole milliseconds; await() turns it back into nanoseconds.
  int pendingSince = 0;

  FakeSockets() : ConnectSockets(2, 10) {}

  bool readNumbers(const std::string&, const std::string&,
                   std::vector<NetAddress>& found) override {
    if (!numeric) return false;
    for (size_t i = 0; i < answers.size(); ++i) {
      found.push_back({i == 0 ? 10 : 2, 1, 6, {static_cast<uint8_t>(i)}});
    }
    return true;
  }
  Step start(const NetAddress& a, int& error) override {
    const int index = a.address.at(0);
    // Noted before the outcome is known, so an address for which no socket can be made still
    // counts as tried.
    tried.push_back(index);
    if (answers.at(index) == Answer::NoSocket) {
      error = kNoSocket;
      return Step::Failed;
    }
    // Set only once there is a socket. A refusal at once therefore leaves one to be dropped, while
    // NoSocket returns above and leaves none.
    startedAt = index;
    pendingSince = static_cast<int>(now / 1'000'000);
    switch (answers.at(index)) {
      case Answer::Connects:
        return Step::Connected;
      case Answer::Refuses:
        error = kRefused;
        return Step::Failed;
      default:
        return Step::Pending;
    }
  }
  // Moves the clock by the whole timeout, or only as far as the answer if that comes first. An
  // answer due exactly when the timeout ends still counts: started at 0 with 100 ms to wait, it
  // arrives at 100 ms.
  Step await(uint64_t timeoutNs, int& error) override {
    longestWait = std::max(longestWait, timeoutNs);
    const Answer answer = answers.at(startedAt);
    const uint64_t due = pendingSince * 1'000'000ull + kSecond / 10;
    if (answer == Answer::NeverAnswers || now + timeoutNs < due) {
      now += timeoutNs;
      return Step::Pending;
    }
    now = due;
    if (answer == Answer::RefusesLater) {
      error = kRefused;
      return Step::Failed;
    }
    return Step::Connected;
  }
  // Clears startedAt, so that a later drop() does not list the kept socket as dropped.
  void keep() override {
    kept = startedAt;
    startedAt = -1;
  }
  // Without a started socket this records nothing, so dropped lists only sockets that were really
  // made.
  void drop() override {
    if (startedAt >= 0) dropped.push_back(startedAt);
    startedAt = -1;
  }
  bool numbers(const NetAddress& a, std::span<char> host, std::span<char> service) override {
    const std::string numbers = a.family == 10 ? "::1" : "127.0.0.1";
    std::copy(numbers.begin(), numbers.end(), host.begin());
    std::copy_n("4001", 4, service.begin());
    return true;
  }
  std::string reasonFor(int error) override {
    return error == kRefused ? "connection refused" : "error " + std::to_string(error);
  }
};

TEST(ConnectLoop, TriesEachAddressInTurnWithinOneTimeLimit) {
  using Connect = NetTransport::Connect;
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    uint64_t timeoutNs;
    Connect result;
    std::string said;  // the peer when connected, else the reason
    std::vector<int> tried;
    std::vector<int> dropped;
  };
  // In the last case both addresses share 100 ms. The first refuses at 100 ms, which uses the
  // limit up; the second is still started, but its answer would be due at 200 ms. The reason
  // expected gives the 0.1 second limit as "1 second".
  const Case cases[] = {
      {"the first connects",
       {Answer::Connects, Answer::Connects},
       kSecond,
       Connect::Connected,
       "inet6-::1:4001",
       {0},
       {}},
      {"a refusal, then the next",
       {Answer::RefusesLater, Answer::ConnectsLater},
       kSecond,
       Connect::Connected,
       "inet-127.0.0.1:4001",
       {0, 1},
       {0}},
      {"no socket, then the next",
       {Answer::NoSocket, Answer::Connects},
       kSecond,
       Connect::Connected,
       "inet-127.0.0.1:4001",
       {0, 1},
       {}},
      {"every one refuses: the last reason",
       {Answer::NoSocket, Answer::Refuses},
       kSecond,
       Connect::Failed,
       "connection refused",
       {0, 1},
       {1}},
      {"the last that fails names the reason",
       {Answer::Refuses, Answer::NoSocket},
       kSecond,
       Connect::Failed,
       "error 24",
       {0, 1},
       {0}},
      {"no answer: the limit ends it, the rest untried",
       {Answer::NeverAnswers, Answer::Connects},
       2 * kSecond,
       Connect::Failed,
       "no answer within 2 seconds",
       {0},
       {0}},
      {"one limit for all",
       {Answer::RefusesLater, Answer::ConnectsLater},
       kSecond / 10,
       Connect::Failed,
       "no answer within 1 second",
       {0, 1},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSockets sockets;
    sockets.answers = c.answers;
    FakeSockets* clock = &sockets;
    // The first function tells the virtual time. The second, which reports a stop request, is left
    // empty here, so only an answer or the limit ends a connect.
    const LookupWait wait{[clock] { return clock->now; }, {}, {}};
    std::string peer;
    std::string why;
    // The resolver can be empty because readNumbers() supplies the addresses.
    EXPECT_EQ(connectTcp(sockets, {}, "numbers", "4001", c.timeoutNs, wait, peer, why), c.result);
    EXPECT_EQ(c.result == Connect::Connected ? peer : why, c.said);
    EXPECT_EQ(sockets.tried, c.tried);
    EXPECT_EQ(sockets.dropped, c.dropped);
    EXPECT_EQ(sockets.kept >= 0, c.result == Connect::Connected);
    // This bound can be exact because await() never moves the clock by more than the timeout it is
    // given.
    EXPECT_LE(sockets.now, c.timeoutNs);
    EXPECT_LE(sockets.longestWait, kConnectSliceNs);  // waits in short slices
  }
}

// A stop request ends a connect under way at the next slice, and its socket
// is closed.
TEST(ConnectLoop, AStopRequestEndsAConnectUnderWay) {
  FakeSockets sockets;
  sockets.answers = {Answer::NeverAnswers};
  FakeSockets* clock = &sockets;
  // The stop request is read from the virtual clock: it holds from 300 ms on, long before the 5
  // second limit.
  const LookupWait wait{
      [clock] { return clock->now; }, [clock] { return clock->now >= 300'000'000; }, {}};
  std::string peer;
  std::string why;
  EXPECT_EQ(connectTcp(sockets, {}, "numbers", "4001", 5 * kSecond, wait, peer, why),
            NetTransport::Connect::Interrupted);
  EXPECT_EQ(sockets.dropped, std::vector<int>{0});
  // The request may come up in the middle of a wait and be seen only when that wait ends, hence
  // one slice of allowance.
  EXPECT_LE(sockets.now, 300'000'000 + kConnectSliceNs);
  EXPECT_EQ(peer, "");
}

// A name is looked up by the resolver; one written as numbers never is.
TEST(ConnectLoop, OnlyANameIsLookedUp) {
  for (const bool numeric : {true, false}) {
    SCOPED_TRACE(numeric ? "numbers" : "a name");
    FakeSockets sockets;
    sockets.answers = {Answer::Connects};
    // When false, readNumbers() finds nothing and the resolver has to supply the address.
    sockets.numeric = numeric;
    int asked = 0;
    const TcpTransport::Resolver resolver = [&asked](const std::string& host, const std::string&,
                                                     std::vector<NetAddress>& found, std::string&) {
      ++asked;
      EXPECT_EQ(host, "line.example");
      // The first byte is 0, so answers[0] applies to this address too, but its family is 2 where
      // readNumbers() gives 10. The peer text below thus proves which of the two supplied the
      // address.
      found.push_back({2, 1, 6, {0}});
      return true;
    };
    FakeSockets* clock = &sockets;
    const LookupWait wait{[clock] { return clock->now; }, {}, {}};
    std::string peer;
    std::string why;
    EXPECT_EQ(connectTcp(sockets, resolver, "line.example", "4001", kSecond, wait, peer, why),
              NetTransport::Connect::Connected)
        << why;
    EXPECT_EQ(asked, numeric ? 0 : 1);
    EXPECT_EQ(peer, numeric ? "inet6-::1:4001" : "inet-127.0.0.1:4001");
  }
}

}  // namespace
}  // namespace tavo
