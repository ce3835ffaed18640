// A TCP connection as a network serial line needs it, behind an interface so
// that the line can be tested against an in-memory peer as well as a socket.
//
// Principles of operation. TcpTransport resolves the host, then tries its
// addresses in turn with a non-blocking connect, all within one time limit;
// the wait is cut into short slices, so a signal that asks the run to stop
// ends it at once even if it came just before the wait began. The system's
// resolver restarts its own waits after a signal, so a name is looked up
// on a thread of its own while the caller waits in the same slices; a
// lookup given up on finishes by itself and frees what it found. An address
// written as numbers is read where it stands, without a thread. The socket
// has TCP_NODELAY (a byte goes out when it is written, not when a segment
// fills) and a small send buffer, so that what the kernel holds stays a
// short stretch of line time. All I/O after the connect is non-blocking.
// What the peer has not acknowledged is the kernel's send queue (SIOCOUTQ):
// unsent bytes and bytes sent but not acknowledged. The lookup and the
// connect loop are written once (net_connect.h) over each platform's socket
// steps; each platform's transport keeps a socket of its own type, says its
// socket errors in NetError's terms, and its resolver's answers as
// NetAddress (linux_net_transport.cpp, win32_net_transport.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavo {

// How an open connection failed, as the line tells failures apart.
enum class NetError : uint8_t {
  None,
  Reset,  // the peer reset or aborted the connection, or it takes nothing more
  Other,
};
struct NetFailure {
  NetError kind = NetError::None;
  std::string text;  // the system's words for it
};

// One address a name resolved to: what a socket for it is made with, and the
// system's socket address, byte for byte.
struct NetAddress {
  int family = 0;
  int socketType = 0;
  int protocol = 0;
  std::vector<uint8_t> address;
};

class NetTransport {
 public:
  enum class Connect : uint8_t { Connected, Failed, Interrupted };
  enum class Io : uint8_t {
    Done,    // some bytes moved (`count` says how many)
    Again,   // nothing can move now
    Closed,  // the peer ended the connection (receive only)
    Failed,  // `failure` says why
  };

  virtual ~NetTransport() = default;
  // `why` is a short reason for a failure, such as "connection refused".
  virtual Connect connect(const std::string& host, const std::string& port, uint64_t timeoutNs,
                          std::string& why) = 0;
  virtual Io send(std::span<const uint8_t> bytes, size_t& count, NetFailure& failure) = 0;
  virtual Io receive(std::span<uint8_t> bytes, size_t& count, NetFailure& failure) = 0;
  // Waits up to timeoutNs until there is room to write (forWrite) or else
  // something to read. Returns early on a signal. A wait for room is not cut
  // short by a server that keeps sending: it would make the wait a busy loop.
  // False when the wait ended with nothing to read, so that the caller need
  // not ask; true when there is, or when the wait cannot tell (one for room).
  virtual bool wait(bool forWrite, uint64_t timeoutNs) = 0;
  // Sleeps timeoutNs whatever the peer sends, so that what it says wakes
  // nobody; returns early on a signal or a failed connection. Returns as
  // wait() does: false when there is nothing to read at its end.
  virtual bool sleep(uint64_t timeoutNs) = 0;
  // How many bytes sent the peer has not acknowledged yet, whether still in
  // the send queue or on their way; false when that cannot be told.
  virtual bool unacknowledged(size_t& count) = 0;
  // No more bytes will be sent; the peer reads an end of stream.
  virtual void shutdownSend() = 0;
  virtual void close() = 0;
  // The address connected to, as "<family>-<address>:<port>" in numbers
  // ("inet-127.0.0.1:4001", "inet6-::1:4001"), which names the line's lock;
  // empty when not connected.
  virtual std::string peer() const = 0;
};

class TcpTransport : public NetTransport {
 public:
  // A name lookup: the stream addresses of `host` for the numeric `port`, or
  // false with `why`, the resolver's words. A stand-in in tests. Not asked
  // for an address written as numbers.
  using Resolver = std::function<bool(const std::string& host, const std::string& port,
                                      std::vector<NetAddress>& found, std::string& why)>;
  // The system's resolver.
  static Resolver systemResolver();

  // interrupted, when given, returns true once the run has been asked to stop.
  explicit TcpTransport(std::function<bool()> interrupted = {}, Resolver resolver = {});
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  Connect connect(const std::string& host, const std::string& port, uint64_t timeoutNs,
                  std::string& why) override;
  Io send(std::span<const uint8_t> bytes, size_t& count, NetFailure& failure) override;
  Io receive(std::span<uint8_t> bytes, size_t& count, NetFailure& failure) override;
  bool wait(bool forWrite, uint64_t timeoutNs) override;
  bool sleep(uint64_t timeoutNs) override;
  bool unacknowledged(size_t& count) override;
  void shutdownSend() override;
  void close() override;
  std::string peer() const override { return peer_; }

  // The kernel's send buffer asked for; the kernel may double it.
  static constexpr int kSendBuffer = 4096;

 private:
  // The platform's socket, of the platform's own type, made and deleted in
  // the platform's transport file.
  struct Socket;
  struct SocketDeleter {
    void operator()(Socket* socket) const;
  };
  static std::unique_ptr<Socket, SocketDeleter> makeSocket();

  std::function<bool()> interrupted_;
  Resolver resolver_;
  std::unique_ptr<Socket, SocketDeleter> socket_;
  std::string peer_;
};

}  // namespace tavo
