// Another user, for tests of what a second user can do to this one: plant a
// symbolic link, own a file. As root the test becomes that user in a child;
// as anyone else it asks `sudo -n` (sudo without a password). A normal user
// who cannot have one (no sudo, or sudo -n refused) skips such a test with
// the reason (anotherUserMissing); root, and a user whose sudo works, run it,
// and it fails with the reason if becoming that user then fails.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"

namespace tavo::testing {

inline constexpr uid_t kAnotherUser = 65534;  // nobody
// As root, the unprivileged user that runs the binary where the file's owner
// must be somebody else again.
inline constexpr uid_t kThirdUser = 65533;

// Runs `argv` (found on PATH) as kAnotherUser. Empty on success, else why not.
inline std::string runAsAnotherUser(const std::vector<std::string>& argv) {
  std::vector<std::string> line;
  const bool root = ::geteuid() == 0;
  if (!root) {
    // Its own group comes with the user: no -g, which a sudoers line
    // without a group list would refuse.
    line = {"sudo", "-n", "-u", "#" + std::to_string(kAnotherUser), "--"};
  }
  line.insert(line.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : line) args.push_back(a.data());
  args.push_back(nullptr);
  const int status = runInChild([&] {
    if (root && becomeUser(kAnotherUser) != 0) return 125;
    ::execvp(args[0], args.data());
    return 127;
  });
  if (status < 0) return "fork failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string command;
  for (const auto& a : line) command += (command.empty() ? "" : " ") + a;
  const std::string code = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (root) return "`" + command + "` as uid " + std::to_string(kAnotherUser) + " failed";
  // 127: the exec failed, so there is no sudo.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return "this test needs a second user: run it as root, or as a user with passwordless "
           "sudo (no sudo here)";
  }
  return "this test needs a second user: run it as root, or as a user with passwordless sudo "
         "(`" +
         command + "` failed, status " + code + ")";
}

// Why this user cannot have another user here, or empty where it can: root
// always can (a failure to become the user fails the test that tries).
inline std::string anotherUserMissing() {
  if (::geteuid() == 0) return "";
  return runAsAnotherUser({"true"});
}

// A symbolic link `link` to `target`, made by kAnotherUser.
inline std::string plantLink(const std::string& target, const std::string& link) {
  return runAsAnotherUser({"ln", "-s", target, link});
}

}  // namespace tavo::testing
