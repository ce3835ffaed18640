#include "port/system/posix_system_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo {

namespace {

constexpr size_t kAttributeLimit = 4096;  // a sysfs attribute is one page at most

}  // namespace

PosixSystemTree::PosixSystemTree(std::string root) : root_(std::move(root)) {
  // Paths that links lead to are compared with the root as the system
  // spells it (a temporary directory may itself lie behind a link).
  char resolved[PATH_MAX];
  if (!root_.empty() && ::realpath(root_.c_str(), resolved)) root_ = resolved;
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::vector<std::string> PosixSystemTree::list(std::string_view directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(full(directory).c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> PosixSystemTree::linkTarget(std::string_view path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(full(path).c_str(), target, sizeof target - 1);
  if (n < 0) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

std::optional<std::string> PosixSystemTree::resolve(std::string_view path) {
  char resolved[PATH_MAX];
  if (!::realpath(full(path).c_str(), resolved)) return std::nullopt;
  std::string result = resolved;
  if (root_.empty()) return result;
  // Within the root it is the tree's path; outside it leads nowhere the
  // tree knows.
  if (result.compare(0, root_.size(), root_) != 0) return std::nullopt;
  if (result.size() == root_.size()) return std::string("/");
  if (result[root_.size()] != '/') return std::nullopt;
  return result.substr(root_.size());
}

std::optional<std::string> PosixSystemTree::readAttribute(std::string_view path) {
  const std::string name = full(path);
  struct stat info {};
  // Only regular files: a device node is never opened.
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text(kAttributeLimit, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

bool PosixSystemTree::exists(std::string_view path) {
  struct stat info {};
  return ::lstat(full(path).c_str(), &info) == 0;
}

}  // namespace tavo
