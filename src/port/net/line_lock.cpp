/*
 * Keeps the held lines in one map from name to pid, which every lock from lockFor reaches by
 * reference, so the MemoryLineLocks object must outlive its locks.
 */
#include "port/net/line_lock.h"

#include <memory>
#include <string>

namespace tavo {

class MemoryLineLock : public LineLock {
 public:
  MemoryLineLock(MemoryLineLocks& machine, int64_t pid) : machine_(machine), pid_(pid) {}
  ~MemoryLineLock() override { release(); }
  MemoryLineLock(const MemoryLineLock&) = delete;
  MemoryLineLock& operator=(const MemoryLineLock&) = delete;

  Take take(const std::string& name, int64_t& holderPid, std::string& /*why*/) override {
    release();
    // emplace leaves an existing entry alone, so a refused take reads the holder's pid from it.
    const auto [at, added] = machine_.held_.emplace(name, pid_);
    if (!added) {
      holderPid = at->second;
      return Take::InUse;
    }
    name_ = name;
    return Take::Held;
  }
  void release() override {
    // Empty after a refused take, so the destructor of a refused lock leaves the holder's entry in
    // place.
    if (name_.empty()) return;
    machine_.held_.erase(name_);
    name_.clear();
  }

 private:
  MemoryLineLocks& machine_;
  int64_t pid_;
  std::string name_;
};

std::unique_ptr<LineLock> MemoryLineLocks::lockFor(int64_t pid) {
  return std::make_unique<MemoryLineLock>(*this, pid);
}

int64_t MemoryLineLocks::holder(const std::string& name) const {
  const auto at = held_.find(name);
  return at == held_.end() ? 0 : at->second;
}

std::string inUseText(int64_t holderPid) {
  std::string text = "in use by another program";
  // 42 adds " (pid 42)"; 0, an unknown holder, adds nothing.
  if (holderPid > 0) text += " (pid " + std::to_string(holderPid) + ")";
  return text;
}

}  // namespace tavo
