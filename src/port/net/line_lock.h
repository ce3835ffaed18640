// One run at a time on a network line, as on a local device: a lock named for
// the line (the server's address as connected to, and its port), held from
// the connection to the end of the run, for every user of the machine, and
// let go of by the system when the process ends, leaving nothing behind.
//
// systemLineLock() is the platform's: an abstract-namespace Unix socket on
// Linux (linux_line_lock.cpp), whose holder a second run can ask for its pid;
// a named mutex on Windows (win32_line_lock.cpp). MemoryLineLocks stands in
// for the machine in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tavo {

class LineLock {
 public:
  enum class Take : uint8_t {
    Held,    // this run holds the line now
    InUse,   // another run holds it; `holderPid` is its pid, 0 when it cannot be had
    Failed,  // the lock cannot be made; `why` says so
  };

  virtual ~LineLock() = default;
  // Takes the lock `name` (such as "inet-127.0.0.1:4001"); a lock already
  // held is let go of first.
  virtual Take take(const std::string& name, int64_t& holderPid, std::string& why) = 0;
  // Lets go of the lock, if held.
  virtual void release() = 0;
};

// The platform's lock.
std::unique_ptr<LineLock> systemLineLock();

// The locks of one pretend machine, each held by a pretend pid.
class MemoryLineLocks {
 public:
  // A lock on this machine for a run whose pid is `pid`.
  std::unique_ptr<LineLock> lockFor(int64_t pid);
  // The pid holding `name`, 0 when it is free.
  int64_t holder(const std::string& name) const;

 private:
  friend class MemoryLineLock;
  std::map<std::string, int64_t> held_;
};

// The note of a line another run holds, in the words of a local device in use.
std::string inUseText(int64_t holderPid);

}  // namespace tavo
