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
#pragma once

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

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
  // Waits up to timeoutNs until there is something to read or, when asked,
  // room to write. Returns early on a signal.
  virtual void wait(bool forWrite, uint64_t timeoutNs) = 0;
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
