// The far end of a line on a pseudo-terminal, as the emulator or an adapter
// holds it: the master of a fresh pseudo-terminal, read by a thread that
// timestamps every chunk.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavo::testing {

class FarEnd {
 public:
  using Clock = std::chrono::steady_clock;

  struct Chunk {
    Clock::time_point at;
    size_t first;  // index of its first byte in the stream
    size_t size;
  };

  FarEnd() {
    // Close-on-exec: a program started by the test must not hold the far end open.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = ptsname(master_);
  }
  ~FarEnd() {
    stopReading();
    if (master_ >= 0) close(master_);
    if (held_ >= 0) close(held_);
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  bool ok() const { return !slave_.empty(); }
  const std::string& slave() const { return slave_; }

  // Opens the slave side too, before the program does, so that the test
  // can stop its output (tcflow) while the program has it.
  bool holdSlave() {
    held_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return held_ >= 0;
  }
  int heldSlave() const { return held_; }
  void stopOutput() { tcflow(held_, TCOOFF); }
  void restartOutput() { tcflow(held_, TCOON); }

  // Reads until stopReading(); `onBytes` runs in the reader with the count
  // so far and may close the master (closeMaster()).
  void startReading(std::function<void(size_t)> onBytes = {}) {
    onBytes_ = std::move(onBytes);
    reader_ = std::thread([this] {
      // Arrival times are taken when the reader wakes: on a busy machine a
      // real-time reader wakes at once. Without the right to it, as it comes.
      sched_param param{};
      param.sched_priority = 1;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
      readLoop();
    });
  }
  void stopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // From the reader thread only.
  void closeMaster() {
    close(master_);
    master_ = -1;
  }
  // Bytes the program handed over that nobody has read.
  int unread() const {
    int n = 0;
    ioctl(master_, FIONREAD, &n);
    return n;
  }

  std::vector<uint8_t> bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::vector<Chunk> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
  }
  // When byte `index` arrived.
  Clock::time_point arrival(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Chunk& c : chunks_) {
      if (index >= c.first && index < c.first + c.size) return c.at;
    }
    return {};
  }

 private:
  void readLoop() {
    while (!stop_ && master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0) {
        // POLLHUP while no slave is open: before the program opens it, or after it closed it.
        if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      uint8_t buffer[4096];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      const auto at = Clock::now();
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      size_t total = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back({at, bytes_.size(), static_cast<size_t>(n)});
        bytes_.insert(bytes_.end(), buffer, buffer + n);
        total = bytes_.size();
      }
      if (onBytes_) onBytes_(total);
    }
  }

  int master_ = -1;
  int held_ = -1;
  std::string slave_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::function<void(size_t)> onBytes_;
  std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  std::vector<Chunk> chunks_;
};

}  // namespace tavo::testing
