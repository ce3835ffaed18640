// The TCP transport on 127.0.0.1, and its name lookup with a stand-in
// resolver that takes its time.
#include "port/net/net_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tavo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kSecond = 1'000'000'000;

// A listener on 127.0.0.1 at a port the kernel picks.
struct Listener {
  int fd = -1;
  std::string port;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = std::to_string(ntohs(address.sin_port));
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A resolver that answers after `delay`, as a slow name server would.
TcpTransport::Resolver slowResolver(std::chrono::milliseconds delay) {
  return [delay](const std::string& host, const std::string& port, std::vector<NetAddress>& found,
                 std::string& why) {
    std::this_thread::sleep_for(delay);
    return TcpTransport::systemResolver()(host, port, found, why);
  };
}

// Connects the transport to the listener; the peer's descriptor, or -1.
int connected(Listener& listener, TcpTransport& transport) {
  std::string why;
  const NetTransport::Connect result = transport.connect("127.0.0.1", listener.port, kSecond, why);
  EXPECT_EQ(result, NetTransport::Connect::Connected) << why;
  if (result != NetTransport::Connect::Connected) return -1;
  return ::accept(listener.fd, nullptr, nullptr);
}

TEST(TcpTransport, ConnectsAndMovesBytesBothWays) {
  Listener listener;
  TcpTransport transport;
  const int peer = connected(listener, transport);
  ASSERT_GE(peer, 0);
  const uint8_t hello[] = {0x02, 0xFD, 0xFF};
  size_t count = 0;
  NetFailure failure;
  ASSERT_EQ(transport.send(hello, count, failure), NetTransport::Io::Done);
  EXPECT_EQ(count, sizeof hello);
  uint8_t got[8] = {};
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 3);
  EXPECT_EQ(transport.receive(got, count, failure), NetTransport::Io::Again);
  ASSERT_EQ(::send(peer, "ok", 2, 0), 2);
  transport.wait(false, kSecond);
  ASSERT_EQ(transport.receive(got, count, failure), NetTransport::Io::Done);
  EXPECT_EQ(count, 2u);
  // Our end of sending: the peer reads an end of stream, and its close is ours.
  transport.shutdownSend();
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 0);
  ::close(peer);
  transport.wait(false, kSecond);
  EXPECT_EQ(transport.receive(got, count, failure), NetTransport::Io::Closed);
}

// A peer that resets the connection is told apart from other failures, in
// the transport's own terms, with the system's words for it.
TEST(TcpTransport, APeersResetIsToldAsAReset) {
  Listener listener;
  TcpTransport transport;
  const int peer = connected(listener, transport);
  ASSERT_GE(peer, 0);
  const linger abort{1, 0};  // closing sends a reset
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(peer);
  transport.wait(false, kSecond);
  uint8_t got[8] = {};
  size_t count = 0;
  NetFailure failure;
  ASSERT_EQ(transport.receive(got, count, failure), NetTransport::Io::Failed);
  EXPECT_EQ(failure.kind, NetError::Reset);
  EXPECT_EQ(failure.text, "Connection reset by peer");
}

// A sleep runs its time whatever the peer sends, and says at its end whether
// there is something to read; a reset ends it at once.
TEST(TcpTransport, ASleepIsNotEndedByWhatThePeerSendsButByAReset) {
  Listener listener;
  TcpTransport transport;
  const int peer = connected(listener, transport);
  ASSERT_GE(peer, 0);
  EXPECT_FALSE(transport.sleep(kSecond / 50));  // nothing to read
  ASSERT_EQ(::send(peer, "notice", 6, 0), 6);
  auto start = Clock::now();
  EXPECT_TRUE(transport.sleep(kSecond / 5));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  uint8_t got[8] = {};
  size_t count = 0;
  NetFailure failure;
  ASSERT_EQ(transport.receive(got, count, failure), NetTransport::Io::Done);
  const linger abort{1, 0};  // closing sends a reset
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(peer);
  start = Clock::now();
  EXPECT_TRUE(transport.sleep(5 * kSecond));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1'000));
}

TEST(TcpTransport, WhatThePeerHasNotAcknowledgedIsTheSendQueue) {
  size_t left = 0;
  EXPECT_FALSE(TcpTransport().unacknowledged(left));  // no connection: nothing to tell
  for (const bool windowFull : {false, true}) {
    Listener listener;
    TcpTransport transport;
    const int peer = connected(listener, transport);
    ASSERT_GE(peer, 0);
    if (!windowFull) {
      // The peer's kernel takes and acknowledges the bytes, read or not.
      const uint8_t hello[] = {0x02, 0xFD, 0xFF};
      size_t count = 0;
      NetFailure failure;
      ASSERT_EQ(transport.send(hello, count, failure), NetTransport::Io::Done);
      for (int i = 0; i < 100 && transport.unacknowledged(left) && left > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(transport.unacknowledged(left));
      EXPECT_EQ(left, 0u);
    } else {
      // A peer that reads nothing with a small window: our bytes stay queued.
      const int tiny = 1;
      ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
      const std::vector<uint8_t> block(4096, 0x55);
      size_t sent = 0;
      for (int i = 0; i < 1'000; ++i) {
        size_t count = 0;
        NetFailure failure;
        if (transport.send(block, count, failure) != NetTransport::Io::Done) break;
        sent += count;
      }
      ASSERT_GT(sent, 0u);
      ASSERT_TRUE(transport.unacknowledged(left));
      EXPECT_GT(left, 0u);
      // A wait for room is not cut short by what the peer sends meanwhile.
      ASSERT_EQ(::send(peer, "noise", 5, 0), 5);
      const auto start = Clock::now();
      transport.wait(true, kSecond / 5);
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    }
    ::close(peer);
  }
}

TEST(TcpTransport, APortNobodyListensOnIsRefused) {
  std::string port;
  {
    Listener gone;
    port = gone.port;
  }
  TcpTransport transport;
  std::string why;
  EXPECT_EQ(transport.connect("127.0.0.1", port, kSecond, why), NetTransport::Connect::Failed);
  EXPECT_EQ(why, "connection refused");
}

TEST(TcpTransport, ASlowNameLookupEndsAtTheTimeLimit) {
  Listener listener;
  TcpTransport transport({}, slowResolver(std::chrono::milliseconds(3'000)));
  std::string why;
  const auto start = Clock::now();
  EXPECT_EQ(transport.connect("localhost", listener.port, kSecond, why),
            NetTransport::Connect::Failed);
  EXPECT_EQ(why, "cannot resolve the name: no answer within 1 second");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2'500));
}

TEST(TcpTransport, ASignalEndsASlowNameLookupAtOnce) {
  Listener listener;
  std::atomic<bool> stop = false;
  TcpTransport transport([&stop] { return stop.load(); },
                         slowResolver(std::chrono::milliseconds(3'000)));
  std::thread asker([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  std::string why;
  const auto start = Clock::now();
  EXPECT_EQ(transport.connect("localhost", listener.port, 5 * kSecond, why),
            NetTransport::Connect::Interrupted);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1'000));
  asker.join();
}

TEST(TcpTransport, AnAddressWrittenAsNumbersIsNotLookedUp) {
  // A resolver that would keep the connect waiting for 3 seconds is not asked.
  Listener listener;
  TcpTransport transport({}, slowResolver(std::chrono::milliseconds(3'000)));
  std::string why;
  const auto start = Clock::now();
  EXPECT_EQ(transport.connect("127.0.0.1", listener.port, 5 * kSecond, why),
            NetTransport::Connect::Connected)
      << why;
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1'000));
}

TEST(TcpTransport, ANameThatDoesNotResolveSaysSo) {
  TcpTransport transport;
  std::string why;
  // A label longer than DNS allows (63 bytes) fails in the resolver itself,
  // so no name server is asked anything.
  const std::string name = std::string(70, 'a') + ".invalid";
  EXPECT_EQ(transport.connect(name, "2217", kSecond * 5, why), NetTransport::Connect::Failed);
  EXPECT_EQ(why.rfind("cannot resolve the name: ", 0), 0u) << why;
}

// The peer names the line's lock: the address actually connected to, in
// numbers, whatever name was written and whichever of its addresses refused.
TEST(TcpTransport, ThePeerIsTheAddressConnectedTo) {
  Listener listener;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TcpTransport transport;
    EXPECT_EQ(transport.peer(), "");
    std::string why;
    ASSERT_EQ(transport.connect(host, listener.port, 5 * kSecond, why),
              NetTransport::Connect::Connected)
        << why;
    EXPECT_EQ(transport.peer(), "inet-127.0.0.1:" + listener.port);
    transport.close();
    EXPECT_EQ(transport.peer(), "");
  }
}

}  // namespace
}  // namespace tavo
