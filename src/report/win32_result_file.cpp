// The result's file on Windows. Standard output and devices (CON, a named
// pipe) are written as they come; a plain file is replaced whole by
// MoveFileExW of a temporary made beside it.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <string>
#include <utility>

#include "os/replace_file.h"
#include "os/win32_text.h"
#include "report/result_file.h"

namespace tavo {

namespace {

// Brings a path to one comparable form: absolute from the current directory, with every letter in
// lower case, so that `Out.json` and `.\out.json` come out equal.
std::wstring fullPath(const std::string& path) {
  const std::wstring wide = wideFromUtf8(path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // When the buffer is too small, the call returns the size needed with the terminating null; when
  // it fits, the length without it. A full path of 300 characters gives 301 first, then 300 after
  // the resize, and the final resize cuts to that.
  if (n >= full.size()) {
    full.resize(n);
    n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0) return wide;
  full.resize(n);
  for (wchar_t& c : full) c = static_cast<wchar_t>(std::towlower(c));
  return full;
}

// Each line goes straight to the descriptor. Only an owned descriptor is closed with the object,
// so standard output stays open for the rest of the program.
class StreamFile : public ResultFile {
 public:
  StreamFile(int fd, bool owned, bool standardOutput)
      : fd_(fd), owned_(owned), standardOutput_(standardOutput) {}
  ~StreamFile() override {
    if (owned_) closeDescriptor(fd_);
  }
  bool write(std::string_view line, std::string& why) override {
    if (writeUnlessStopped(fd_, line, {})) return true;
    why = std::strerror(errno);
    return false;
  }
  bool isTarget(const std::string&) const override { return false; }
  bool toStandardOutput() const override { return standardOutput_; }

 private:
  int fd_;
  bool owned_;
  bool standardOutput_;
};

// Keeps every line of the run in `text_` and replaces the target with all of them on each write.
// `fd_` is non-negative only while the temporary is open, and `temporary_` is non-empty only while
// there is a temporary to delete.
class WholeFile : public ResultFile {
 public:
  explicit WholeFile(std::string path) : path_(std::move(path)) {}
  ~WholeFile() override { dropTemporary(); }

  bool makeTemporary(std::string& why) {
    // The process id and a counter keep names apart, as in `out.json.tavo-1234-1`, and `_O_EXCL`
    // refuses a name that already exists. Lying beside the target keeps the move on one volume.
    temporary_ =
        path_ + ".tavo-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++made_);
    fd_ = ::_wopen(wideFromUtf8(temporary_).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
    if (fd_ < 0) {
      why = std::strerror(errno);
      // Without this, the destructor could delete a file that this object did not create.
      temporary_.clear();
      return false;
    }
    return true;
  }

  bool write(std::string_view line, std::string& why) override {
    // The move replaces the whole file, so the third load's write must put out three lines, not
    // one.
    text_ += line;
    // There is no open temporary here when making one ahead failed or the last move did; it is
    // tried again.
    if (fd_ < 0 && !makeTemporary(why)) return false;
    if (!writeUnlessStopped(fd_, text_, {})) {
      why = std::strerror(errno);
      return false;
    }
    ::_commit(fd_);
    ::_close(fd_);
    // The descriptor is closed before the move because Windows does not rename a file held open
    // this way. The -1 keeps `dropTemporary` from closing it twice.
    fd_ = -1;
    if (!::MoveFileExW(wideFromUtf8(temporary_).c_str(), wideFromUtf8(path_).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      why = systemErrorText(::GetLastError());
      dropTemporary();
      return false;
    }
    // The temporary has become the target, so its name is forgotten. The next one is made ahead; a
    // failure there does not count against the line just written, since the next write tries
    // again.
    temporary_.clear();
    std::string ignored;
    makeTemporary(ignored);
    return true;
  }

  bool isTarget(const std::string& path) const override {
    return fullPath(path) == fullPath(path_);
  }
  bool toStandardOutput() const override { return false; }

 private:
  void dropTemporary() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::DeleteFileW(wideFromUtf8(temporary_).c_str());
    temporary_.clear();
  }

  std::string path_;
  std::string temporary_;
  std::string text_;
  int fd_ = -1;
  unsigned made_ = 0;
};

}  // namespace

std::unique_ptr<ResultFile> openResultFile(const std::string& file, const std::function<bool()>&,
                                           std::string& why) {
  const std::string named = "--json " + file + ": ";
  if (file == "-") {
    ::_setmode(1, _O_BINARY);
    return std::make_unique<StreamFile>(1, false, true);
  }
  // INVALID_FILE_ATTRIBUTES has every bit set, so each flag test below first rules it out; a file
  // that does not exist yet goes on to the temporary.
  const DWORD attributes = ::GetFileAttributesW(wideFromUtf8(file).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = named + "is a directory";
    return nullptr;
  }
  // A device (CON, NUL, a named pipe) is a stream, opened as it is.
  const bool device = file.starts_with("\\\\.\\") || (attributes != INVALID_FILE_ATTRIBUTES &&
                                                      (attributes & FILE_ATTRIBUTE_DEVICE) != 0);
  if (device) {
    const int fd = ::_wopen(wideFromUtf8(file).c_str(), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      why = named + std::strerror(errno);
      return nullptr;
    }
    return std::make_unique<StreamFile>(fd, true, false);
  }
  // A temporary could still be made beside a read-only file, and only the move would fail, after
  // the run. Refusing here reports it before the run starts.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    why = named + "permission denied";
    return nullptr;
  }
  auto whole = std::make_unique<WholeFile>(file);
  std::string reason;
  // Making the first temporary now shows at once whether the directory can be written.
  if (!whole->makeTemporary(reason)) {
    why = named + reason;
    return nullptr;
  }
  return whole;
}

}  // namespace tavo
