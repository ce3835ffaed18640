// A forked child, for what a test must see from another process: another
// user, another session, a signal that ends the process.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace tavo::testing {

// In a child: becomes `uid`, in the group of the same number and no other.
// 0, or the errno of the step that failed.
inline int becomeUser(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return errno;
  return 0;
}

// In a child about to run the binary: becomes `uid` as becomeUser does;
// where that fails, says why on standard error (where the test reads it).
// 0, or 125, the status for the child to end with.
inline int becomeUserBeforeExec(uid_t uid) {
  const int error = becomeUser(uid);
  if (error == 0) return 0;
  const std::string why =
      "test: cannot drop to uid " + std::to_string(uid) + ": " + std::strerror(error) + "\n";
  if (::write(2, why.data(), why.size()) < 0) {
    // nowhere left to say it
  }
  return 125;
}

// Runs `body` in a forked child that ends with its result. The child's wait
// status, or -1 when no child could be started.
inline int runInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// A wait status as a shell shows it: the exit status, or 128 + the signal.
inline int exitStatusOf(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace tavo::testing
