/*
 * Runs the side of a connect that needs no system calls of its own. connectTcp() fixes one
 * deadline, fills a list of addresses from a numeric host or through lookUpName(), then drives the
 * ConnectSockets steps for one address after another until one connects. Both waits go in slices,
 * and between slices they look first for a stop request and then at the time. The lookup's thread
 * and its caller share only a Lookup, which lives until both have let go of it.
 */
#include "port/net/net_connect.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "port/net/net_transport.h"

namespace tavo {

namespace {

// One name lookup, shared by the thread that does it and the caller that
// waits for it.
struct Lookup {
  // Guards the results and both flags. Whichever of `done` and `abandoned` is set first settles
  // the lookup: the thread stores nothing after `abandoned`, and the caller stops waiting at
  // `done`.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  bool ok = false;
  std::string why;
  std::vector<NetAddress> found;
};

}  // namespace

NetTransport::Connect lookUpName(const TcpTransport::Resolver& resolver, const std::string& host,
                                 const std::string& port, uint64_t deadlineNs, uint64_t timeoutNs,
                                 const LookupWait& wait, std::vector<NetAddress>& found,
                                 std::string& why) {
  using Connect = NetTransport::Connect;
  const auto stopped = [&wait] { return wait.interrupted && wait.interrupted(); };
  auto lookup = std::make_shared<Lookup>();
  // Captured by value because the detached thread may still be running after the caller has
  // returned and its arguments are gone.
  auto work = [lookup, resolver, host, port] {
    std::vector<NetAddress> addresses;
    std::string reason;
    // Run without the mutex, so that a slow resolver does not keep the caller from its own checks.
    const bool ok = resolver(host, port, addresses, reason);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->abandoned) return;
    lookup->ok = ok;
    lookup->why = std::move(reason);
    lookup->found = std::move(addresses);
    lookup->done = true;
    lookup->finished.notify_all();
  };
  const auto start = [&work] {
    try {
      std::thread(work).detach();
    } catch (const std::system_error&) {
      work();  // no thread to be had: look the name up here
    }
  };
  if (wait.aroundStart) {
    wait.aroundStart(start);
  } else {
    start();
  }
  // Locked only after the start: a lookup run in place takes this mutex itself, and has set `done`
  // by now, so the loop is skipped.
  std::unique_lock<std::mutex> lock(lookup->mutex);
  while (!lookup->done) {
    const uint64_t now = wait.nowNs();
    const bool stop = stopped();
    if (stop || now >= deadlineNs) {
      lookup->abandoned = true;
      if (stop) return Connect::Interrupted;
      why = "cannot resolve the name: no answer within " + secondsText(timeoutNs);
      return Connect::Failed;
    }
    // The wait frees the mutex so that the thread can store its result. With 20 ms left it asks
    // for 20 ms, with 3 s left for a 50 ms slice.
    lookup->finished.wait_for(
        lock, std::chrono::nanoseconds(std::min(deadlineNs - now, kConnectSliceNs)));
  }
  if (!lookup->ok) {
    if (stopped()) return Connect::Interrupted;
    why = "cannot resolve the name: " + lookup->why;
    return Connect::Failed;
  }
  found = std::move(lookup->found);
  return Connect::Connected;
}

int pollTimeoutMs(uint64_t ns) {
  // Rounding up keeps a short rest from becoming 0, which would make the caller spin: 1 ns gives 1
  // ms, 1'500'000 ns gives 2 ms.
  return static_cast<int>(std::min<uint64_t>((ns + 999'999) / 1'000'000, 60'000));
}

bool ConnectSockets::readNumbers(const std::string& host, const std::string& port,
                                 std::vector<NetAddress>& found) {
  std::string notNumeric;
  return resolveStream(host, port, true, found, notNumeric);
}

// The connected socket's peer in numbers, as the line's lock is named.
std::string ConnectSockets::peerName(const NetAddress& address) {
  char host[kNumericHostSize] = {};
  char service[kNumericServiceSize] = {};
  if (!numbers(address, host, service)) return {};
  const std::string family = address.family == inet6Family_ ? "inet6"
                             : address.family == inetFamily_
                                 ? "inet"
                                 : "af" + std::to_string(address.family);
  return family + "-" + std::string(host) + ":" + std::string(service);
}

NetTransport::Connect connectTcp(ConnectSockets& sockets, const TcpTransport::Resolver& resolver,
                                 const std::string& host, const std::string& port,
                                 uint64_t timeoutNs, const LookupWait& wait, std::string& peer,
                                 std::string& why) {
  using Connect = NetTransport::Connect;
  using Step = ConnectSockets::Step;
  const uint64_t deadline = wait.nowNs() + timeoutNs;
  std::vector<NetAddress> found;
  // An address written as numbers is read where it stands: no name service
  // is asked, so nothing can keep the caller waiting, and no thread is needed.
  if (!sockets.readNumbers(host, port, found)) {
    const Connect looked = lookUpName(resolver, host, port, deadline, timeoutNs, wait, found, why);
    if (looked != Connect::Connected) return looked;
  }
  int lastError = 0;
  bool timedOut = false;
  for (const NetAddress& a : found) {
    int error = 0;
    Step step = sockets.start(a, error);
    while (step == Step::Pending) {
      if (wait.interrupted && wait.interrupted()) {
        sockets.drop();
        return Connect::Interrupted;
      }
      const uint64_t now = wait.nowNs();
      if (now >= deadline) {
        // The break leaves only the inner loop; the flag keeps the next address from being started
        // after the deadline.
        timedOut = true;
        break;
      }
      step = sockets.await(std::min(deadline - now, kConnectSliceNs), error);
    }
    if (step == Step::Connected) {
      sockets.keep();
      peer = sockets.peerName(a);
      return Connect::Connected;
    }
    sockets.drop();
    if (timedOut) break;
    // When every address fails, the reason given is that of the last one tried.
    lastError = error;
  }
  why = timedOut ? "no answer within " + secondsText(timeoutNs) : sockets.reasonFor(lastError);
  return Connect::Failed;
}

// The transport's parts that are the same on every platform; the socket is
// the platform's (makeSocket).
TcpTransport::Resolver TcpTransport::systemResolver() {
  return [](const std::string& host, const std::string& port, std::vector<NetAddress>& found,
            std::string& why) { return resolveStream(host, port, false, found, why); };
}

TcpTransport::TcpTransport(std::function<bool()> interrupted, Resolver resolver)
    : interrupted_(std::move(interrupted)),
      resolver_(resolver ? std::move(resolver) : systemResolver()),
      socket_(makeSocket()) {}

// Socket has no destructor that closes, so deleting it without this would leak the descriptor.
TcpTransport::~TcpTransport() {
  close();
}

std::string secondsText(uint64_t ns) {
  // Rounded down, but never to 0: 2.5 s reads "2 seconds", and 300 ms reads "1 second".
  const uint64_t seconds = std::max<uint64_t>(1, ns / 1'000'000'000u);
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace tavo
