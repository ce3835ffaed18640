#include "host/win32_file_watch.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "host/interrupt.h"
#include "host/win32_interrupt.h"
#include "os/win32_text.h"
#include "os/win32_time.h"

namespace tavo {

namespace {

// What a build does to its output (writes it, in place or as a new file
// renamed over the old, creates it, touches it) and what changes the way to
// it (a directory made, removed or renamed). The last access is not among
// them: a load's own look at the image must not start another.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;
// WaitForMultipleObjects takes 64 handles; the stop request's event is one.
constexpr size_t kMaxDirectories = MAXIMUM_WAIT_OBJECTS - 1;

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The whole path, as the system reads `path` from the current directory.
std::wstring fullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

// True when `path` lies inside `directory` (both whole paths).
bool inside(const std::wstring& path, const std::wstring& directory) {
  if (path.size() <= directory.size()) return false;
  if (!sameName(std::wstring_view(path).substr(0, directory.size()), directory)) return false;
  return directory.back() == L'\\' || path[directory.size()] == L'\\';
}

// `path` from inside `directory`.
std::wstring below(const std::wstring& path, const std::wstring& directory) {
  return path.substr(directory.size() + (directory.back() == L'\\' ? 0 : 1));
}

// The first directory of a whole path, "C:\" or "\\server\share\"; empty
// when there is none.
std::wstring firstDirectory(const std::wstring& full) {
  size_t end = full.find(L'\\', full.starts_with(L"\\\\") ? 2 : 0);
  if (end != std::wstring::npos && full.starts_with(L"\\\\")) end = full.find(L'\\', end + 1);
  return end == std::wstring::npos ? std::wstring() : full.substr(0, end + 1);
}

// The deepest directory on the way to the file `full` that exists; empty
// when not even its first one does (a drive that is not there).
std::wstring deepestOnTheWay(const std::wstring& full) {
  const std::wstring first = firstDirectory(full);
  if (first.empty()) return {};
  std::wstring at = full.substr(0, full.find_last_of(L'\\'));
  while (at.size() > first.size()) {
    if (isDirectory(at)) return at;
    at.resize(at.find_last_of(L'\\'));
  }
  return isDirectory(first) ? first : std::wstring();
}

// A file watched from a directory above it, by its path from there.
struct Name {
  std::wstring path;
  bool contents = false;    // written, replaced, created, touched
  bool appearance = false;  // created or renamed into place
};

using Wanted = std::map<std::wstring, std::vector<Name>>;

bool defaultComPresent(const std::wstring& name) {
  wchar_t target[1024];
  return ::QueryDosDeviceW(name.c_str(), target, 1024) != 0 ||
         ::GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

// One watched directory: its handle, and the read of its changes that is
// under way, into a buffer that stays put until the read has ended.
struct Win32FileWatch::Directory {
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer;  // DWORD-aligned, as the changes are laid out
  BY_HANDLE_FILE_INFORMATION identity{};
  bool reading = false;
  bool alive = true;  // false once the system ended its watch (the directory went)
  std::vector<Name> names;

  Directory(std::wstring directory, HANDLE opened, size_t bytes)
      : path(std::move(directory)), handle(opened), buffer((bytes + 3) / 4) {
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::GetFileInformationByHandle(handle, &identity);
  }
  ~Directory() {
    if (reading) {
      ::CancelIoEx(handle, &overlapped);
      DWORD ignored = 0;
      ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
    }
    ::CloseHandle(handle);
    if (overlapped.hEvent) ::CloseHandle(overlapped.hEvent);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The next read of its changes; false with GetLastError() when refused.
  bool read() {
    if (!overlapped.hEvent) return false;
    ::ResetEvent(overlapped.hEvent);
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    reading = ::ReadDirectoryChangesW(handle, buffer.data(), bytes, TRUE, kFilter, nullptr,
                                      &overlapped, nullptr) != 0;
    if (!reading) alive = false;
    return reading;
  }

  bool sameAs(const BY_HANDLE_FILE_INFORMATION& other) const {
    return identity.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           identity.nFileIndexHigh == other.nFileIndexHigh &&
           identity.nFileIndexLow == other.nFileIndexLow;
  }
};

Win32FileWatch::Win32FileWatch(ComPresent present, size_t changeBuffer)
    : present_(present ? std::move(present) : ComPresent(defaultComPresent)),
      changeBuffer_(changeBuffer) {}

Win32FileWatch::~Win32FileWatch() = default;

std::wstring Win32FileWatch::comPortName(std::wstring_view path) {
  if (path.size() >= 4 && (path.starts_with(L"\\\\.\\") || path.starts_with(L"\\\\?\\"))) {
    path.remove_prefix(4);
  }
  if (path.size() < 4 || path.size() > 6 || !sameName(path.substr(0, 3), L"COM")) return {};
  const std::wstring_view digits = path.substr(3);
  if (digits.front() == L'0') return {};
  int number = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return {};
    number = number * 10 + (c - L'0');
  }
  if (number > 256) return {};
  return L"COM" + std::wstring(digits);
}

bool Win32FileWatch::watchFile(std::string_view path, WatchFor what, std::string& why) {
  std::wstring wide = wideFromUtf8(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  auto known = std::find_if(targets_.begin(), targets_.end(),
                            [&](const Target& target) { return target.path == wide; });
  if (known == targets_.end()) {
    Target target;
    target.path = wide;
    target.com = comPortName(wide);
    target.present = target.com.empty() ? exists(wide) : present_(target.com);
    targets_.push_back(std::move(target));
    known = targets_.end() - 1;
  }
  (what == WatchFor::Contents ? known->contents : known->appearance) = true;
  if (!known->com.empty()) return true;
  bool appeared = false;
  return arm(appeared, why);
}

bool Win32FileWatch::arm(bool& appeared, std::string& why) {
  const std::wstring current = fullPath(L".");
  Wanted wanted;
  for (Target& target : targets_) {
    if (!target.com.empty()) continue;
    const std::wstring full = fullPath(target.path);
    // A directory watched already keeps the file, as long as its watch lasts.
    std::wstring from;
    for (const auto& directory : directories_) {
      if (directory->alive && inside(full, directory->path)) from = directory->path;
    }
    if (from.empty()) from = inside(full, current) ? current : deepestOnTheWay(full);
    if (from.empty()) {
      why = "cannot watch " + utf8FromWide(firstDirectory(full)) + ": " +
            systemErrorText(ERROR_PATH_NOT_FOUND);
      return false;
    }
    std::vector<Name>& names = wanted[from];
    const std::wstring path = below(full, from);
    auto known = std::find_if(names.begin(), names.end(),
                              [&](const Name& name) { return sameName(name.path, path); });
    if (known == names.end()) known = names.insert(names.end(), Name{path});
    known->contents = known->contents || target.contents;
    known->appearance = known->appearance || target.appearance;
  }
  if (wanted.size() > kMaxDirectories) {
    why = "cannot watch more than " + std::to_string(kMaxDirectories) + " directories at once";
    return false;
  }

  std::vector<std::unique_ptr<Directory>> directories;
  for (auto& [path, names] : wanted) {
    HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (handle != INVALID_HANDLE_VALUE) {
      // The same directory as before keeps its watch and the changes it holds.
      BY_HANDLE_FILE_INFORMATION identity{};
      ::GetFileInformationByHandle(handle, &identity);
      auto old = std::find_if(directories_.begin(), directories_.end(), [&](const auto& known) {
        return known && known->alive && known->path == path && known->sameAs(identity);
      });
      if (old != directories_.end()) {
        ::CloseHandle(handle);
        (*old)->names = std::move(names);
        directories.push_back(std::move(*old));
        continue;
      }
      auto directory = std::make_unique<Directory>(path, handle, changeBuffer_);
      directory->names = std::move(names);
      if (directory->read()) {
        directories.push_back(std::move(directory));
        continue;
      }
      error = ::GetLastError();
    }
    why = "cannot watch " + utf8FromWide(path) + ": " + systemErrorText(error);
    return false;
  }
  directories_ = std::move(directories);

  appeared = false;
  for (Target& target : targets_) {
    if (!target.com.empty()) continue;
    const bool present = exists(target.path);
    if (present && !target.present) appeared = true;
    target.present = present;
  }
  return true;
}

void Win32FileWatch::take(Directory& directory, Outcome& outcome) {
  directory.reading = false;
  DWORD bytes = 0;
  if (!::GetOverlappedResult(directory.handle, &directory.overlapped, &bytes, FALSE)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) {
      directory.reading = true;
      return;
    }
    if (error != ERROR_NOTIFY_ENUM_DIR) {
      // The system ended the watch: the directory was removed or renamed.
      directory.alive = false;
      outcome.rearm = true;
      return;
    }
    // More changes than the buffer holds: any of them may have been the file's.
    outcome.changed = true;
  } else if (bytes == 0) {
    outcome.changed = true;  // the same, as a read that returns nothing
  }
  const auto* base = reinterpret_cast<const uint8_t*>(directory.buffer.data());
  for (size_t at = 0; bytes != 0 && at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
    FILE_NOTIFY_INFORMATION info{};
    std::memcpy(&info, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    const size_t length = std::min<size_t>(
        info.FileNameLength / sizeof(wchar_t),
        (bytes - at - offsetof(FILE_NOTIFY_INFORMATION, FileName)) / sizeof(wchar_t));
    std::wstring name(length, L'\0');
    std::memcpy(name.data(), base + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                length * sizeof(wchar_t));
    const DWORD action = info.Action;
    const bool added = action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME;
    const bool gone = action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME;
    for (const Name& wanted : directory.names) {
      if (sameName(wanted.path, name)) {
        if (wanted.contents && (added || action == FILE_ACTION_MODIFIED)) outcome.changed = true;
        if (wanted.appearance && added) outcome.changed = true;
      } else if (name.size() < wanted.path.size() && wanted.path[name.size()] == L'\\' &&
                 sameName(std::wstring_view(wanted.path).substr(0, name.size()), name)) {
        // A directory on the way came or went: is the file there now?
        if (added || gone) outcome.rearm = true;
        if (added) outcome.arrived = true;
      }
    }
    if (info.NextEntryOffset == 0) break;
    at += info.NextEntryOffset;
  }
  if (!directory.read()) outcome.rearm = true;
}

bool Win32FileWatch::comArrived() {
  bool arrived = false;
  for (Target& target : targets_) {
    if (target.com.empty()) continue;
    const bool present = present_(target.com);
    if (present && !target.present) arrived = true;
    target.present = present;
  }
  return arrived;
}

WatchWait Win32FileWatch::wait(int timeoutMs) {
  const bool polling = std::any_of(targets_.begin(), targets_.end(),
                                   [](const Target& target) { return !target.com.empty(); });
  const uint64_t endNs =
      win32MonotonicNs() + static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1'000'000;
  HANDLE stop = static_cast<HANDLE>(stopRequestEvent());
  for (;;) {
    if (pendingSignal() != 0) return WatchWait::Interrupted;
    std::vector<HANDLE> handles{stop};
    for (const auto& directory : directories_) {
      if (directory->reading) handles.push_back(directory->overlapped.hEvent);
    }
    DWORD limit = INFINITE;
    if (timeoutMs >= 0) {
      const uint64_t now = win32MonotonicNs();
      limit = now >= endNs ? 0 : static_cast<DWORD>((endNs - now + 999'999) / 1'000'000);
    }
    if (polling) limit = std::min<DWORD>(limit, kComPollMs);
    const DWORD ready =
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, limit);
    if (ready == WAIT_FAILED) {
      failure_ = "cannot wait for the file watch: " + systemErrorText(::GetLastError());
      return WatchWait::Failed;
    }
    if (ready == WAIT_OBJECT_0) {
      if (pendingSignal() != 0) return WatchWait::Interrupted;
      ::ResetEvent(stop);  // set with no request pending: a request forgotten since
      continue;
    }
    Outcome outcome;
    if (ready > WAIT_OBJECT_0 && ready < WAIT_OBJECT_0 + handles.size()) {
      // Every directory whose read has ended, not only the first.
      for (const auto& directory : directories_) {
        if (directory->reading &&
            ::WaitForSingleObject(directory->overlapped.hEvent, 0) == WAIT_OBJECT_0) {
          take(*directory, outcome);
        }
      }
    }
    bool changed = outcome.changed;
    if (outcome.rearm) {
      bool appeared = false;
      std::string why;
      if (!arm(appeared, why)) {
        failure_ = why;
        return WatchWait::Failed;
      }
      // A directory made again, or moved into place, with the file in it.
      const bool present = std::any_of(targets_.begin(), targets_.end(),
                                       [](const Target& t) { return t.com.empty() && t.present; });
      if (appeared || (outcome.arrived && present)) changed = true;
    }
    if (polling && comArrived()) changed = true;
    if (changed) return WatchWait::Changed;
    if (timeoutMs >= 0 && win32MonotonicNs() >= endNs) return WatchWait::Quiet;
  }
}

std::string Win32FileWatch::timeOfDay() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(now.wHour),
                static_cast<unsigned>(now.wMinute), static_cast<unsigned>(now.wSecond));
  return text;
}

}  // namespace tavo
