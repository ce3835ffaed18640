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

// "X:" alone is the drive's current directory, which the system opens as "X:.".
std::wstring openable(const std::wstring& directory) {
  return directory.size() == 2 && directory[1] == L':' ? directory + L"." : directory;
}

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(openable(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring joined(const std::wstring& directory, std::wstring_view name) {
  if (directory == L".") return std::wstring(name);
  if (directory.back() == L'\\' || (directory.size() == 2 && directory[1] == L':')) {
    return directory + std::wstring(name);
  }
  return directory + L"\\" + std::wstring(name);
}

// The first directory of `path` itself ("C:\", "\\server\share\", "\", "C:",
// or "." for a relative name) and the length it takes of the path.
std::pair<std::wstring, size_t> rootOf(const std::wstring& path) {
  auto through = [&path](size_t from, int separators) {
    size_t at = from;
    for (int i = 0; i < separators && at != std::wstring::npos; ++i) {
      at = path.find(L'\\', at);
      if (at != std::wstring::npos) ++at;
    }
    const size_t end = at == std::wstring::npos ? path.size() : at;
    return std::pair(path.substr(0, end), end);
  };
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
    // A drive ("\\?\C:\") or a share ("\\?\UNC\server\share\").
    const bool share = path.size() >= 8 && sameName(std::wstring_view(path).substr(4, 4), L"UNC\\");
    return through(4, share ? 3 : 1);
  }
  if (path.starts_with(L"\\\\")) return through(2, 2);
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return {path.substr(0, 3), 3};
  if (path.size() >= 2 && path[1] == L':') return {path.substr(0, 2), 2};
  if (path.starts_with(L"\\")) return {L"\\", 1};
  return {L".", 0};
}

struct Name {
  std::wstring name;
  bool contents = false;    // written, replaced, created, touched
  bool appearance = false;  // created or renamed into place
  bool way = false;         // a directory on the way: made, removed, renamed
};

using Wanted = std::map<std::wstring, std::vector<Name>>;

Name& nameIn(std::vector<Name>& names, std::wstring_view name) {
  for (Name& known : names) {
    if (sameName(known.name, name)) return known;
  }
  names.push_back(Name{std::wstring(name)});
  return names.back();
}

// Every directory on the way to `path` is watched for the next name, from
// the path's first directory to the deepest that exists; that one (which
// the file cannot do without) goes to `needed`. Where the whole way exists,
// the file's own name is watched there.
void follow(const std::wstring& path, bool contents, bool appearance, Wanted& wanted,
            std::vector<std::wstring>& needed) {
  const auto [root, skip] = rootOf(path);
  std::vector<std::wstring_view> parts;
  const std::wstring_view rest = std::wstring_view(path).substr(skip);
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(L'\\', start);
    if (end == std::wstring_view::npos) end = rest.size();
    const std::wstring_view part = rest.substr(start, end - start);
    start = end + 1;
    if (!part.empty() && part != L".") parts.push_back(part);
  }
  if (parts.empty()) return;
  std::wstring at = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    nameIn(wanted[at], parts[i]).way = true;
    const std::wstring next = joined(at, parts[i]);
    if (!isDirectory(next)) {
      needed.push_back(at);
      return;
    }
    at = next;
  }
  needed.push_back(at);
  Name& file = nameIn(wanted[at], parts.back());
  file.contents = file.contents || contents;
  file.appearance = file.appearance || appearance;
}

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
    reading = ::ReadDirectoryChangesW(handle, buffer.data(), bytes, FALSE, kFilter, nullptr,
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
  if (number > 255) return {};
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
  Wanted wanted;
  std::vector<std::wstring> needed;
  for (const Target& target : targets_) {
    if (!target.com.empty()) continue;
    follow(target.path, target.contents, target.appearance, wanted, needed);
  }
  if (wanted.size() > kMaxDirectories) {
    why = "cannot watch more than " + std::to_string(kMaxDirectories) + " directories at once";
    return false;
  }

  std::vector<std::unique_ptr<Directory>> directories;
  for (auto& [path, names] : wanted) {
    const bool isNeeded = std::find(needed.begin(), needed.end(), path) != needed.end();
    HANDLE handle =
        ::CreateFileW(openable(path).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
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
    // Gone since it was looked at: the watch of its parent tells of it.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_DIRECTORY) {
      continue;
    }
    // Above the deepest directory that exists, a watch only sees the way
    // change sooner; without it the file is still seen.
    if (!isNeeded) continue;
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
    for (const Name& wanted : directory.names) {
      if (!sameName(wanted.name, name)) continue;
      if (wanted.contents && (added || action == FILE_ACTION_MODIFIED)) outcome.changed = true;
      if (wanted.appearance && added) outcome.changed = true;
      if (wanted.way &&
          (added || action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME)) {
        outcome.rearm = true;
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
