// The host's file system on Windows, for the DOS-files machine
// (dos_files.cpp). Names are the system's own: "\" separates directories and
// case does not matter, as under DOS. A temporary is put in its target's
// place with one MoveFileExW (replace existing, write through); the move is
// refused where the target is held open by a program that does not share it
// for deletion, or where a directory lets this user write the file but not
// replace it. The handles a DOS program gets are numbered from 5, after DOS's
// standard ones. A stop request only sets its note (win32_interrupt.cpp), so
// a rewrite runs to its end and no signal is held.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/file_system.h"
#include "host/name_match.h"
#include "host/rewrite_rules.h"
#include "os/win32_text.h"

namespace tavo {

namespace {

constexpr int kTemporaryTries = 16;

std::wstring systemName(std::string_view name) {
  return wideFromUtf8(name);
}

// A name that Windows would shorten ("ROM." for "ROM") is no file here, as on
// the native build (name_match.h).
bool shortened(std::string_view name) {
  return endsAComponentInDotOrSpace(name);
}

// "dir\" for "dir\name" or "dir/name", "" for a name in the current directory.
std::wstring directoryPrefix(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/:");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

bool writeWhole(HANDLE h, const uint8_t* data, size_t size, size_t& written) {
  written = 0;
  while (written < size) {
    DWORD n = 0;
    if (!::WriteFile(h, data + written, static_cast<DWORD>(size - written), &n, nullptr) ||
        n == 0) {
      return false;
    }
    written += n;
  }
  return true;
}

bool seekTo(HANDLE h, LONGLONG offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// A file time (100 ns since 1601) as nanoseconds since 1970.
int64_t wallNs(const FILETIME& time) {
  constexpr int64_t kFrom1601To1970 = 116'444'736'000'000'000;  // in 100 ns
  const auto ticks =
      static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return (ticks - kFrom1601To1970) * 100;
}

// The user this process runs as; empty where the token does not say.
std::vector<uint8_t> thisUser() {
  std::vector<uint8_t> user;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  ::CloseHandle(token);
  return user;
}

// This user's file, or one on a file system that keeps no owner (FAT), where
// nothing tells one user's file from another's.
bool ownedBy(const std::vector<uint8_t>& user, const std::wstring& path) {
  if (user.empty()) return true;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  const auto* token = reinterpret_cast<const TOKEN_USER*>(user.data());
  const bool ours = owner == nullptr || ::EqualSid(owner, token->User.Sid);
  ::LocalFree(descriptor);
  return ours;
}

// The target itself, to be written over where it stands; read access as
// well where there is any, to keep the old bytes. `share` is what others
// holding it open may go on doing.
HANDLE openInPlace(const std::wstring& target, DWORD disposition, DWORD share) {
  HANDLE h = INVALID_HANDLE_VALUE;
  for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD{GENERIC_WRITE}}) {
    h = ::CreateFileW(target.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return h;
}

class Win32FileSystem : public FileSystem {
 public:
  ~Win32FileSystem() override {
    for (const auto& [number, h] : handles_) ::CloseHandle(h);
  }

  int64_t wallClockNs() override {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return wallNs(now);
  }

  FileResult openExisting(std::string_view name, FileHandle& handle) override {
    // There, but not this user's to write: read-only.
    return openFound(name, handle,
                     {GENERIC_READ | GENERIC_WRITE, true, FileResult::Refused, FileResult::ReadOnly,
                      FileResult::Refused});
  }

  FileResult openToRead(std::string_view name, FileHandle& handle) override {
    return openFound(name, handle,
                     {GENERIC_READ, false, FileResult::Directory, FileResult::Unreadable,
                      FileResult::NotOrdinary});
  }

  bool exists(std::string_view name) override {
    if (shortened(name)) return false;
    const std::wstring path = systemName(name);
    if (path.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  // The system finds a name without regard to case itself.
  std::string foundPath(std::string_view name) override { return std::string(name); }

  FileResult findTarget(std::string_view name, NewFileTarget& target) override {
    // A name Windows would shorten would replace another file.
    if (shortened(name)) return FileResult::Refused;
    const std::wstring path = systemName(name);
    if (path.empty()) return FileResult::Refused;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
      return FileResult::Refused;
    }
    if (attributes == INVALID_FILE_ATTRIBUTES && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return FileResult::Refused;
    }
    target.path = utf8FromWide(path);
    target.existed = attributes != INVALID_FILE_ATTRIBUTES;
    return FileResult::Ok;
  }

  std::vector<TemporaryEntry> listTemporaries(const std::string& targetPath) override {
    std::vector<TemporaryEntry> entries;
    const std::wstring prefix = directoryPrefix(wideFromUtf8(targetPath));
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((prefix + L".tavo-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return entries;
    const std::vector<uint8_t> user = thisUser();
    do {
      std::string name = utf8FromWide(found.cFileName);
      constexpr DWORD kNotOrdinary =
          FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
      if (!temporaryName(name)) continue;
      const bool ours = ownedBy(user, prefix + found.cFileName);
      entries.push_back({std::move(name), (found.dwFileAttributes & kNotOrdinary) == 0, ours,
                         wallNs(found.ftLastWriteTime)});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return entries;
  }

  void removeBeside(const std::string& targetPath, const std::string& name) override {
    ::DeleteFileW((directoryPrefix(wideFromUtf8(targetPath)) + wideFromUtf8(name)).c_str());
  }

  bool createTemporary(const std::string& targetPath, FileHandle& handle,
                       std::string& temporary) override {
    const std::wstring prefix = directoryPrefix(wideFromUtf8(targetPath));
    // Shared for deletion, so that it can be moved over its target while open.
    for (int i = 0; i < kTemporaryTries; ++i) {
      const unsigned tag = (::GetCurrentProcessId() * 2654435761u) ^ (::GetTickCount() + i * 7919u);
      wchar_t suffix[16];
      ::swprintf(suffix, 16, L"%06X", tag & 0xFFFFFF);
      const std::wstring path = prefix + L".tavo-" + suffix;
      HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        handle = add(h);
        temporary = utf8FromWide(path);
        return true;
      }
      if (::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return false;
  }

  // Gone once its handle is closed.
  void discardTemporary(const std::string& temporary) override {
    ::DeleteFileW(wideFromUtf8(temporary).c_str());
  }

  bool replace(const std::string& temporary, const NewFileTarget& target, bool& refused) override {
    if (::MoveFileExW(wideFromUtf8(temporary).c_str(), wideFromUtf8(target.path).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = ::GetLastError();
    refused = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    return false;
  }

  // A new file is this user's, with the directory's inherited rights.
  void giveOwner(FileHandle, const NewFileTarget&) override {}
  bool giveMode(FileHandle, const NewFileTarget&) override { return true; }

  bool openInPlace(const std::string& targetPath, FileHandle& handle) override {
    HANDLE h = tavo::openInPlace(wideFromUtf8(targetPath), OPEN_ALWAYS, FILE_SHARE_READ);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle = add(h);
    return true;
  }

  // Written where it stands, sharing it with whoever holds it open.
  bool reopenInPlace(const std::string& targetPath, FileHandle handle) override {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    const HANDLE target = tavo::openInPlace(wideFromUtf8(targetPath), OPEN_EXISTING,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (target == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(it->second);
    it->second = target;
    return true;
  }

  bool readNext(FileHandle handle, std::span<uint8_t> bytes, size_t& count) override {
    const HANDLE h = find(handle);
    while (count < bytes.size()) {
      DWORD n = 0;
      if (!::ReadFile(h, bytes.data() + count, static_cast<DWORD>(bytes.size() - count), &n,
                      nullptr)) {
        return false;
      }
      if (n == 0) break;
      count += n;
    }
    return true;
  }

  bool readAt(FileHandle handle, int64_t offset, std::span<char> bytes) override {
    const HANDLE h = find(handle);
    size_t done = 0;
    if (!seekTo(h, offset)) return false;
    while (done < bytes.size()) {
      DWORD n = 0;
      if (!::ReadFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                      nullptr) ||
          n == 0) {
        return false;
      }
      done += n;
    }
    return true;
  }

  bool writeAt(FileHandle handle, int64_t offset, std::span<const char> bytes,
               size_t& written) override {
    const HANDLE h = find(handle);
    written = 0;
    return seekTo(h, offset) &&
           writeWhole(h, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), written);
  }

  bool cut(FileHandle handle, int64_t length) override {
    const HANDLE h = find(handle);
    return seekTo(h, length) && ::SetEndOfFile(h);
  }

  bool sync(FileHandle handle) override { return ::FlushFileBuffers(find(handle)) != 0; }

  bool seekEnd(FileHandle handle, int64_t& end) override {
    LARGE_INTEGER zero{};
    LARGE_INTEGER at{};
    if (!::SetFilePointerEx(find(handle), zero, &at, FILE_END)) return false;
    end = at.QuadPart;
    return true;
  }

  void close(FileHandle handle) override {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    ::CloseHandle(it->second);
    handles_.erase(it);
  }

 private:
  // How an open of an existing file answers what it finds there.
  struct OpenRules {
    DWORD access;
    bool readOnlyRefused;  // the DOS read-only attribute refuses it
    FileResult directory;
    FileResult accessDenied;
    FileResult notDisk;  // a device's name (CON, NUL, COM1) is never a file
  };

  FileResult openFound(std::string_view name, FileHandle& handle, const OpenRules& rules) {
    if (shortened(name)) return FileResult::NotFound;
    const std::wstring path = systemName(name);
    const DWORD attributes =
        path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      return (path.empty() || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                 ? FileResult::NotFound
                 : FileResult::Refused;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return rules.directory;
    if (rules.readOnlyRefused && (attributes & FILE_ATTRIBUTE_READONLY)) {
      return FileResult::ReadOnly;
    }
    HANDLE h = ::CreateFileW(path.c_str(), rules.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return FileResult::NotFound;
      }
      return error == ERROR_ACCESS_DENIED ? rules.accessDenied : FileResult::Refused;
    }
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return rules.notDisk;
    }
    handle = add(h);
    return FileResult::Ok;
  }

  FileHandle add(HANDLE h) {
    const FileHandle number = next_++;
    handles_[number] = h;
    return number;
  }

  HANDLE find(FileHandle handle) const {
    const auto it = handles_.find(handle);
    return it == handles_.end() ? INVALID_HANDLE_VALUE : it->second;
  }

  FileHandle next_ = 5;  // after DOS's five standard handles
  std::map<FileHandle, HANDLE> handles_;
};

}  // namespace

std::unique_ptr<FileSystem> makeHostFileSystem() {
  return std::make_unique<Win32FileSystem>();
}

}  // namespace tavo
