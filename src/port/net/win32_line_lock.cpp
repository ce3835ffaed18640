// The network line's lock on Windows: a named mutex, "Global\tavo-line/<family>-<address>:<port>",
// whose mere existence holds the line; it goes when its last handle is
// closed, also by the system when the process ends. The global namespace is
// the one every session sees, so that the lock holds for every user of the
// machine, as the line does; SeCreateGlobalPrivilege, which normal users
// lack, guards only file mappings and symbolic links there, not mutexes. A
// mutex another user made refuses us access (its default DACL is its
// maker's): it exists, so the line is held. Windows does not tell a mutex's
// holder, so the note has no pid.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "os/win32_text.h"
#include "port/net/line_lock.h"

namespace tavo {

namespace {

class Win32LineLock : public LineLock {
 public:
  Win32LineLock() = default;
  ~Win32LineLock() override { release(); }
  Win32LineLock(const Win32LineLock&) = delete;
  Win32LineLock& operator=(const Win32LineLock&) = delete;

  Take take(const std::string& name, int64_t& holderPid, std::string& why) override {
    release();
    holderPid = 0;
    const std::wstring full = wideFromUtf8("Global\\tavo-line/" + name);
    // Only SYNCHRONIZE is asked for, so that a mutex of another user's
    // with a wider DACL is found as held rather than refused.
    HANDLE mutex = ::CreateMutexExW(nullptr, full.c_str(), 0, SYNCHRONIZE);
    const DWORD error = ::GetLastError();
    if (mutex == nullptr) {
      if (error == ERROR_ACCESS_DENIED) return Take::InUse;
      why = "cannot lock the line: " + systemErrorText(error);
      return Take::Failed;
    }
    if (error == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(mutex);
      return Take::InUse;
    }
    mutex_ = mutex;
    return Take::Held;
  }

  void release() override {
    if (mutex_ == nullptr) return;
    ::CloseHandle(mutex_);
    mutex_ = nullptr;
  }

 private:
  HANDLE mutex_ = nullptr;
};

}  // namespace

std::unique_ptr<LineLock> systemLineLock() {
  return std::make_unique<Win32LineLock>();
}

}  // namespace tavo
