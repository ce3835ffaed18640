// The TCP transport through Winsock on 127.0.0.1: a name looked up by the
// shared lookup, and a peer's reset told in the transport's own terms.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/net/line_lock.h"
#include "port/net/net_transport.h"

namespace tavo {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

// A listening socket on 127.0.0.1 with a port the system chose.
struct Listener {
  SOCKET s = INVALID_SOCKET;
  std::string port;
  Listener() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(s, 4);
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    port = std::to_string(ntohs(address.sin_port));
  }
  ~Listener() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    ::WSACleanup();
  }
};

TEST(Win32TcpTransport, APeersResetIsToldAsAReset) {
  Listener listener;
  ASSERT_NE(listener.s, INVALID_SOCKET);
  TcpTransport transport;
  std::string why;
  ASSERT_EQ(transport.connect("127.0.0.1", listener.port, kSecond, why),
            NetTransport::Connect::Connected)
      << why;
  const SOCKET peer = ::accept(listener.s, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);
  // Writing on to a peer that has closed: the peer answers with a reset, and
  // the next write fails with it.
  EXPECT_EQ(transport.peer(), "inet-127.0.0.1:" + listener.port);
  ::closesocket(peer);
  const uint8_t more[] = {0x02, 0xFD};
  size_t count = 0;
  NetFailure failure;
  NetTransport::Io put = NetTransport::Io::Done;
  for (int tries = 0; tries < 50 && put != NetTransport::Io::Failed; ++tries) {
    put = transport.send(more, count, failure);
    ::Sleep(10);
  }
  ASSERT_EQ(put, NetTransport::Io::Failed);
  EXPECT_EQ(failure.kind, NetError::Reset) << failure.text;
  EXPECT_FALSE(failure.text.empty());
}

// The system's resolver answers for a numeric address without asking any
// name server; a stand-in's refusal comes back as the lookup's reason.
TEST(Win32TcpTransport, TheLookupGivesTheResolversAnswer) {
  std::vector<NetAddress> found;
  std::string why;
  ASSERT_TRUE(TcpTransport::systemResolver()("127.0.0.1", "2217", found, why)) << why;
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().family, AF_INET);
  EXPECT_EQ(found.front().address.size(), sizeof(sockaddr_in));

  TcpTransport refused({}, [](const std::string&, const std::string&, std::vector<NetAddress>&,
                              std::string& reason) {
    reason = "no such host";
    return false;
  });
  EXPECT_EQ(refused.connect("emulator.example", "2217", kSecond, why),
            NetTransport::Connect::Failed);
  EXPECT_EQ(why, "cannot resolve the name: no such host");
}

// The line's lock, a named mutex: a second holder is refused, without a pid
// (Windows does not tell a mutex's holder), until the first lets go or ends.
TEST(Win32LineLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string name = "test-" + std::to_string(::GetCurrentProcessId()) + ":1";
  auto first = systemLineLock();
  auto second = systemLineLock();
  int64_t pid = -1;
  std::string why;
  ASSERT_EQ(first->take(name, pid, why), LineLock::Take::Held) << why;
  EXPECT_EQ(second->take(name, pid, why), LineLock::Take::InUse);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(second->take("test-other:1", pid, why), LineLock::Take::Held) << why;
  first->release();
  EXPECT_EQ(second->take(name, pid, why), LineLock::Take::Held) << why;
  second.reset();
  EXPECT_EQ(first->take(name, pid, why), LineLock::Take::Held) << why;
}

}  // namespace
}  // namespace tavo
