// A TCP connection as a network serial line needs it, behind an interface so
// that the line can be tested against an in-memory peer as well as a socket.
//
// Principles of operation. TcpTransport resolves the host, then tries its
// addresses in turn with a non-blocking connect, all within one time limit;
// the wait is cut into short slices, so a signal that asks the run to stop
// ends it at once even if it came just before the wait began. The system's
// resolver restarts its own waits after a signal, so the name is looked up
// on a thread of its own while the caller waits in the same slices; a
// lookup given up on finishes by itself and frees what it found. The socket
// has TCP_NODELAY (a byte goes out when it is written, not when a segment
// fills) and a small send buffer, so that what the kernel holds stays a
// short stretch of line time. All I/O after the connect is non-blocking.
// What the peer has not acknowledged is the kernel's send queue (SIOCOUTQ):
// unsent bytes and bytes sent but not acknowledged.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct addrinfo;  // the resolver's own, from <netdb.h> or <ws2tcpip.h>

namespace tavo {

class NetTransport {
 public:
  enum class Connect : uint8_t { Connected, Failed, Interrupted };
  enum class Io : uint8_t {
    Done,    // some bytes moved (`count` says how many)
    Again,   // nothing can move now
    Closed,  // the peer ended the connection (receive only)
    Failed,  // `error` holds errno
  };

  virtual ~NetTransport() = default;
  // `why` is a short reason for a failure, such as "connection refused".
  virtual Connect connect(const std::string& host, const std::string& port, uint64_t timeoutNs,
                          std::string& why) = 0;
  virtual Io send(std::span<const uint8_t> bytes, size_t& count, int& error) = 0;
  virtual Io receive(std::span<uint8_t> bytes, size_t& count, int& error) = 0;
  // Waits up to timeoutNs until there is room to write (forWrite) or else
  // something to read. Returns early on a signal. A wait for room is not cut
  // short by a server that keeps sending: it would make the wait a busy loop.
  virtual void wait(bool forWrite, uint64_t timeoutNs) = 0;
  // How many bytes sent the peer has not acknowledged yet, whether still in
  // the send queue or on their way; false when that cannot be told.
  virtual bool unacknowledged(size_t& count) = 0;
  // No more bytes will be sent; the peer reads an end of stream.
  virtual void shutdownSend() = 0;
  virtual void close() = 0;
};

class TcpTransport : public NetTransport {
 public:
  // getaddrinfo's signature and results, for a stand-in in tests.
  using Resolver = std::function<int(const std::string& host, const std::string& port,
                                     const addrinfo& hints, addrinfo** found)>;

  // interrupted, when given, returns true once the run has been asked to stop.
  explicit TcpTransport(std::function<bool()> interrupted = {}, Resolver resolver = {});
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  Connect connect(const std::string& host, const std::string& port, uint64_t timeoutNs,
                  std::string& why) override;
  Io send(std::span<const uint8_t> bytes, size_t& count, int& error) override;
  Io receive(std::span<uint8_t> bytes, size_t& count, int& error) override;
  void wait(bool forWrite, uint64_t timeoutNs) override;
  bool unacknowledged(size_t& count) override;
  void shutdownSend() override;
  void close() override;

  // The kernel's send buffer asked for; the kernel may double it.
  static constexpr int kSendBuffer = 4096;

 private:
  std::function<bool()> interrupted_;
  Resolver resolver_;
  int fd_ = -1;
};

}  // namespace tavo
