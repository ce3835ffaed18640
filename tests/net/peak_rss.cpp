// Runs a command and reports what it took: its peak resident memory and its
// CPU time, as wait4() gives them. Started from this small process, the
// command's peak is its own: a process forked from a large one (the test's
// interpreter) counts that one's pages, and the peak keeps them across exec.
//   tavo_peak_rss REPORT COMMAND [ARGUMENT...]
// REPORT gets "MAXRSS_KB USER_S SYSTEM_S"; the exit status is the command's,
// 128 + the signal when one ended it. The command dies with this process, so
// that stopping this one by its pid stops both.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT COMMAND [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 125;
  std::FILE* report = std::fopen(argv[1], "w");
  if (!report) return 125;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::fprintf(report, "%ld %.3f %.3f\n", usage.ru_maxrss, seconds(usage.ru_utime),
               seconds(usage.ru_stime));
  std::fclose(report);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
