// Refusals that root would not meet (it may write and open where a user may
// not) run as somebody without root's rights: root gives them up in a child
// and becomes nobody; a normal user is refused on its own and stays who it is.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/child_process.h"

namespace tavo::testing {

constexpr uid_t kUnprivileged = 65534;

inline bool runningAsRoot() {
  return ::geteuid() == 0;
}

// In a child: without root's rights from here on. 0, or the errno of the
// step that failed.
inline int giveUpRoot() {
  return runningAsRoot() ? becomeUser(kUnprivileged) : 0;
}

// The binary where the unprivileged user can run it. Root's build tree may lie
// in a private home (0700) that nobody cannot enter, so root runs a copy in
// `dir`, a directory of the test's that it opens to others; anyone else runs
// the build's own. "" when the copy cannot be made.
inline std::string runnableByUnprivileged(const std::string& binary,
                                          const std::filesystem::path& dir) {
  if (!runningAsRoot()) return binary;
  const std::filesystem::path copy = dir / std::filesystem::path(binary).filename();
  std::error_code error;
  std::filesystem::copy_file(binary, copy, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error || ::chmod(copy.c_str(), 0755) != 0) return "";
  // Every directory from the copy up to the temporary directory lets others
  // through (mkdtemp makes them 0700).
  const auto top = std::filesystem::temp_directory_path();
  for (auto up = copy.parent_path(); up.has_relative_path(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
      ::chmod(up.c_str(), (st.st_mode & 07777) | 0005);
    }
    if (up == top) break;
  }
  return copy.string();
}

}  // namespace tavo::testing
