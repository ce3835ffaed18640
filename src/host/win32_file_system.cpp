// DOS files on Windows. Names are the system's own: "\" separates
// directories and case does not matter, as under DOS. A created file is
// written as a temporary beside its target and put in its place at the first
// write with one MoveFileExW (replace existing, write through), so a failed
// write leaves the old contents whole; where no temporary can be made (a
// directory this user cannot write) or the move is refused (the target held
// open by a program that does not share it for deletion, a directory that
// lets this user write the file but not replace it), the file is rewritten
// where it stands (rewrite_rules.h). A temporary that a killed run left goes
// at the next rewrite in its directory. A stop request only sets its note
// (win32_interrupt.cpp), so a rewrite runs to its end.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_files.h"
#include "host/name_match.h"
#include "host/rewrite_rules.h"
#include "host/win32_text.h"

namespace tavo {

namespace {

constexpr uint32_t kLargestFileSize = 0xFFFFFFFF;  // DOS 42h returns DX:AX
constexpr int kTemporaryTries = 16;

std::string_view asciiz(std::string_view name) {
  return name.substr(0, name.find('\0'));  // DOS names are ASCIIZ
}

std::wstring systemName(std::string_view name) {
  return wideFromUtf8(asciiz(name));
}

// What the name rules decide before the system is asked (name_match.h): a
// device's name is refused before anything opens it, and a name that Windows
// would shorten ("ROM." for "ROM") is no file here, as on the native build.
std::optional<FileResult> ruledOut(std::string_view name) {
  if (isDeviceName(asciiz(name))) return FileResult::DeviceName;
  if (endsAComponentInDotOrSpace(asciiz(name))) return FileResult::NotFound;
  return std::nullopt;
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

bool writeWhole(HANDLE h, std::span<const uint8_t> bytes) {
  size_t written = 0;
  return writeWhole(h, bytes.data(), bytes.size(), written);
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

// The temporaries that a killed run left beside their target (staleTemporary).
void removeStaleTemporaries(const std::wstring& prefix, int64_t runStartNs) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((prefix + L".tavo-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::vector<uint8_t> user = thisUser();
  do {
    const std::string name = utf8FromWide(found.cFileName);
    const std::wstring path = prefix + found.cFileName;
    constexpr DWORD kNotOrdinary =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (!temporaryName(name)) continue;
    const TemporaryEntry look{name, (found.dwFileAttributes & kNotOrdinary) == 0,
                              ownedBy(user, path), wallNs(found.ftLastWriteTime)};
    if (staleTemporary(look, runStartNs)) ::DeleteFileW(path.c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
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

// An open file as a rewrite in place reaches it.
class HandleInPlace : public InPlaceFile {
 public:
  explicit HandleInPlace(HANDLE h) : h_(h) {}
  bool size(int64_t& bytes) override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h_, &size)) return false;
    bytes = size.QuadPart;
    return true;
  }
  bool readStart(std::span<char> bytes) override {
    size_t done = 0;
    if (!seekTo(h_, 0)) return false;
    while (done < bytes.size()) {
      DWORD n = 0;
      if (!::ReadFile(h_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                      nullptr) ||
          n == 0) {
        return false;
      }
      done += n;
    }
    return true;
  }
  bool writeStart(std::span<const char> bytes, size_t& written) override {
    written = 0;
    return seekTo(h_, 0) &&
           writeWhole(h_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), written);
  }
  bool cut(int64_t length) override { return seekTo(h_, length) && ::SetEndOfFile(h_); }
  bool sync() override { return ::FlushFileBuffers(h_) != 0; }

 private:
  HANDLE h_;
};

}  // namespace

struct DosFiles::OpenFile {
  enum class Kind : uint8_t {
    Existing,   // opened by open()
    Temporary,  // created beside its target, moved over it at the first write
    InPlace,    // no temporary possible: the target, written over at the first write
  };
  HANDLE handle = INVALID_HANDLE_VALUE;
  Kind kind = Kind::Existing;
  std::wstring temporary;
  std::wstring target;
  bool hadTarget = false;
  bool prepared = false;        // the new contents are ready to take the target's place
  std::vector<uint8_t> staged;  // the new contents, for a rewrite where the file stands
  bool started = false;         // the first write has happened (committed or written over)
  bool broken = false;          // a first write failed; the old file stands, the temporary is gone
};

struct DosFiles::State {
  FileHandle next = 5;     // after DOS's five standard handles
  int64_t runStartNs = 0;  // the wall clock at the start: older temporaries are stale
  std::map<FileHandle, OpenFile> files;
};

DosFiles::DosFiles() : state_(std::make_unique<State>()) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  state_->runStartNs = wallNs(now);
}

DosFiles::~DosFiles() {
  closeAll();
}

FileResult DosFiles::open(std::string_view name, FileHandle& handle) {
  if (const auto ruled = ruledOut(name)) return *ruled;
  const std::wstring path = systemName(name);
  const DWORD attributes =
      path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return (path.empty() || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
               ? FileResult::NotFound
               : FileResult::Refused;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileResult::Refused;
  if (attributes & FILE_ATTRIBUTE_READONLY) return FileResult::ReadOnly;
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FileResult::NotFound;
    // There, but not this user's to write.
    return error == ERROR_ACCESS_DENIED ? FileResult::ReadOnly : FileResult::Refused;
  }
  // A device name (CON, NUL, COM1) is never a file.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return FileResult::Refused;
  }
  handle = state_->next++;
  OpenFile file;
  file.handle = h;
  state_->files[handle] = std::move(file);
  return FileResult::Ok;
}

// The image is only read: read access is all it needs, so a read-only file
// or one on read-only media loads.
FileResult DosFiles::openToRead(std::string_view name, FileHandle& handle) {
  if (const auto ruled = ruledOut(name)) return *ruled;
  const std::wstring path = systemName(name);
  const DWORD attributes =
      path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return (path.empty() || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
               ? FileResult::NotFound
               : FileResult::Refused;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileResult::Directory;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FileResult::NotFound;
    return error == ERROR_ACCESS_DENIED ? FileResult::Unreadable : FileResult::Refused;
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return FileResult::NotOrdinary;
  }
  handle = state_->next++;
  OpenFile file;
  file.handle = h;
  state_->files[handle] = std::move(file);
  return FileResult::Ok;
}

bool DosFiles::exists(std::string_view name) const {
  if (ruledOut(name)) return false;
  const std::wstring path = systemName(name);
  if (path.empty()) return false;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileResult DosFiles::create(std::string_view name, FileHandle& handle) {
  // A name Windows would shorten would replace another file.
  if (const auto ruled = ruledOut(name)) {
    return *ruled == FileResult::DeviceName ? *ruled : FileResult::Refused;
  }
  OpenFile file;
  file.target = systemName(name);
  if (file.target.empty()) return FileResult::Refused;
  const DWORD attributes = ::GetFileAttributesW(file.target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
    return FileResult::Refused;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return FileResult::Refused;
  }
  file.hadTarget = attributes != INVALID_FILE_ATTRIBUTES;

  const std::wstring prefix = directoryPrefix(file.target);
  removeStaleTemporaries(prefix, state_->runStartNs);
  // Shared for deletion, so that it can be moved over its target while open.
  for (int i = 0; i < kTemporaryTries && file.handle == INVALID_HANDLE_VALUE; ++i) {
    const unsigned tag = (::GetCurrentProcessId() * 2654435761u) ^ (::GetTickCount() + i * 7919u);
    wchar_t suffix[16];
    ::swprintf(suffix, 16, L"%06X", tag & 0xFFFFFF);
    const std::wstring temporary = prefix + L".tavo-" + suffix;
    file.handle = ::CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle != INVALID_HANDLE_VALUE) {
      file.kind = OpenFile::Kind::Temporary;
      file.temporary = temporary;
    } else if (::GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
  if (file.handle == INVALID_HANDLE_VALUE) {
    // No temporary beside it: the file is rewritten where it stands.
    file.handle = openInPlace(file.target, OPEN_ALWAYS, FILE_SHARE_READ);
    if (file.handle == INVALID_HANDLE_VALUE) return FileResult::Refused;
    file.kind = OpenFile::Kind::InPlace;
  }
  handle = state_->next++;
  state_->files[handle] = std::move(file);
  return FileResult::Ok;
}

FileResult DosFiles::read(FileHandle handle, std::span<uint8_t> bytes, size_t& count) {
  count = 0;
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  while (count < bytes.size()) {
    DWORD n = 0;
    if (!::ReadFile(it->second.handle, bytes.data() + count,
                    static_cast<DWORD>(bytes.size() - count), &n, nullptr)) {
      return FileResult::Failed;
    }
    if (n == 0) break;
    count += n;
  }
  return FileResult::Ok;
}

FileResult DosFiles::write(FileHandle handle, std::span<const uint8_t> bytes) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (file.broken) return FileResult::Failed;
  switch (file.kind) {
    case OpenFile::Kind::Existing:
      return writeWhole(file.handle, bytes) ? FileResult::Ok : FileResult::Failed;
    case OpenFile::Kind::InPlace:
    case OpenFile::Kind::Temporary:
      if (!file.started) {
        const FileResult prepared = prepare(handle, bytes);
        return prepared == FileResult::Ok ? commit(handle) : prepared;
      }
      break;
  }
  if (!writeWhole(file.handle, bytes) || !::FlushFileBuffers(file.handle)) {
    return FileResult::Failed;
  }
  return FileResult::Ok;
}

// The new contents whole, ready to take the target's place: in the temporary
// and on the disk; for a file rewritten where it stands, in memory.
FileResult DosFiles::prepare(FileHandle handle, std::span<const uint8_t> bytes) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (file.kind == OpenFile::Kind::Existing || file.started || file.broken || file.prepared) {
    return FileResult::Failed;
  }
  file.prepared = true;
  file.staged.assign(bytes.begin(), bytes.end());
  if (file.kind == OpenFile::Kind::InPlace) return FileResult::Ok;
  if (writeWhole(file.handle, bytes) && ::FlushFileBuffers(file.handle)) return FileResult::Ok;
  removeTemporary(file);
  file.broken = true;
  return FileResult::Failed;
}

FileResult DosFiles::commit(FileHandle handle) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  OpenFile& file = it->second;
  if (!file.prepared || file.started || file.broken) return FileResult::Failed;
  if (file.kind == OpenFile::Kind::InPlace) return overwriteInPlace(handle, file, file.staged);
  return commitTemporary(handle, file);
}

// The contents are on the disk already; one move over the target puts them
// in place: it is either the old file or the new one, never a part of either.
FileResult DosFiles::commitTemporary(FileHandle handle, OpenFile& file) {
  if (::MoveFileExW(file.temporary.c_str(), file.target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    file.started = true;
    file.temporary.clear();
    return FileResult::Ok;
  }
  const DWORD error = ::GetLastError();
  const bool moveRefused =
      file.hadTarget && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION);
  removeTemporary(file);
  if (moveRefused) {
    // Written where it stands instead, sharing it with whoever holds it open.
    const HANDLE target =
        openInPlace(file.target, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (target != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file.handle);
      file.handle = target;
      file.kind = OpenFile::Kind::InPlace;
      return overwriteInPlace(handle, file, file.staged);
    }
  }
  file.broken = true;
  return FileResult::Failed;
}

void DosFiles::removeTemporary(OpenFile& file) {
  ::DeleteFileW(file.temporary.c_str());  // gone once the handle is closed
  file.temporary.clear();
}

// The target rewritten where it stands (rewriteInPlace), later writes
// following the first one.
FileResult DosFiles::overwriteInPlace(FileHandle, OpenFile& file, std::span<const uint8_t> bytes) {
  HandleInPlace target(file.handle);
  if (!rewriteInPlace(target, bytes) || !seekTo(file.handle, static_cast<LONGLONG>(bytes.size()))) {
    file.broken = true;
    return FileResult::Failed;
  }
  file.started = true;
  return FileResult::Ok;
}

FileResult DosFiles::seekEnd(FileHandle handle, uint32_t& size) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return FileResult::Failed;
  LARGE_INTEGER zero{};
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(it->second.handle, zero, &end, FILE_END) || end.QuadPart < 0 ||
      static_cast<uint64_t>(end.QuadPart) > kLargestFileSize) {
    return FileResult::Failed;
  }
  size = static_cast<uint32_t>(end.QuadPart);
  return FileResult::Ok;
}

void DosFiles::close(FileHandle handle) {
  auto it = state_->files.find(handle);
  if (it == state_->files.end()) return;
  const OpenFile& file = it->second;
  ::CloseHandle(file.handle);
  // Created but never written: the old file stays, the temporary goes.
  if (file.kind == OpenFile::Kind::Temporary && !file.started && !file.broken) {
    ::DeleteFileW(file.temporary.c_str());
  }
  state_->files.erase(it);
}

// A stop request only sets its note on Windows: nothing to hold.
void DosFiles::holdSignals() {}
void DosFiles::releaseSignals() {}

void DosFiles::closeAll() {
  while (!state_->files.empty()) close(state_->files.begin()->first);
}

}  // namespace tavo
