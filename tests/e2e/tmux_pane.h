// A real terminal for the end-to-end tests: a private tmux server with one
// window running an interactive bash, as a user's shell would be. Tests type
// command lines into it, read the pane back as the user sees it, and ask
// tmux where the cursor is and whether it is visible.
//
// Every server has a socket name of its own, so tests never meet each other
// or a tmux the user runs, and the server is killed when the pane goes. The
// shell's environment is set on its command line: all four COM ports are
// given, so nothing the test runner had in its environment can send a run to
// this machine's own serial devices.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_run.h"

namespace tavo::testing {

// The tmux executable on PATH, or "" when it is not installed.
inline std::string findTmux() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/tmux";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

struct PaneCursor {
  bool visible = false;
  int x = -1;
  int y = -1;
};

class TmuxPane {
 public:
  // The shell's prompt, and the row it makes once trailing blanks are cut.
  static constexpr const char* kPrompt = "tavo-test$ ";
  static constexpr const char32_t* kPromptRow = U"tavo-test$";
  static constexpr int kPromptWidth = 11;

  // Starts the shell in `dir` with tavo on its PATH and the given TAVO_COM*
  // wiring. started() tells whether the prompt came up.
  TmuxPane(const ScratchDir& dir, const std::map<std::string, std::string>& ports, int width = 80,
           int height = 25)
      : tmux_(findTmux()) {
    static int counter = 0;
    socket_ = "tavo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    if (tmux_.empty()) return;
    const std::string binaryDir = std::filesystem::path(TAVO_BINARY).parent_path().string();
    const char* path = std::getenv("PATH");
    // A window of its own size: no client is attached to resize it.
    std::vector<std::string> args = {"new-session", "-d", "-s", "t"};
    args.insert(args.end(), {"-x", std::to_string(width), "-y", std::to_string(height)});
    args.insert(args.end(), {"-c", dir.path().string(), "env"});
    for (const auto& [name, value] : ports) args.push_back(name + "=" + value);
    args.push_back("PATH=" + binaryDir + ":" + (path ? path : "/usr/bin:/bin"));
    args.push_back(std::string("PS1=") + kPrompt);
    args.push_back("HISTFILE=/dev/null");
    args.push_back("INPUTRC=/dev/null");
    args.insert(args.end(), {"bash", "--norc", "--noprofile", "-i"});
    if (!tmux(args)) return;
    serverUp_ = true;
    // The server leaves its socket behind when it is killed.
    if (tmux({"display-message", "-p", "-t", "t", "#{socket_path}"}, &socketPath_)) {
      while (!socketPath_.empty() && socketPath_.back() == '\n') socketPath_.pop_back();
    }
    started_ = waitUntil(std::chrono::seconds(10), [this] {
      const auto rows = this->rows();
      const PaneCursor c = cursor();
      return !rows.empty() && rows[0] == kPromptRow && c.x == kPromptWidth && c.y == 0;
    });
  }
  ~TmuxPane() {
    if (!serverUp_) return;
    tmux({"kill-server"});
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return started_; }

  // Types a command line and Enter, as the user would.
  bool type(const std::string& line) {
    return tmux({"send-keys", "-t", "t", "-l", line}) && tmux({"send-keys", "-t", "t", "Enter"});
  }
  // A key by its tmux name, e.g. "C-c".
  bool key(const std::string& name) { return tmux({"send-keys", "-t", "t", name}); }

  // The pane as text, one line per row; with `escapes` the attributes are
  // kept as SGR sequences; with `joined` a row the terminal wrapped is one
  // line.
  std::string capture(bool escapes = false, bool joined = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (escapes) args.push_back("-e");
    if (joined) args.push_back("-J");
    std::string out;
    tmux(args, &out);
    return out;
  }
  // The pane's rows without their trailing blanks, up to the last one that
  // holds anything.
  std::vector<std::u32string> rows(bool joined = false) {
    auto rows = screenRows(capture(false, joined));
    // Joining keeps the blanks at the end of each line.
    for (auto& row : rows) {
      while (!row.empty() && row.back() == U' ') row.pop_back();
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  PaneCursor cursor() {
    std::string out;
    PaneCursor c;
    if (!tmux({"display-message", "-p", "-t", "t", "#{cursor_flag} #{cursor_x} #{cursor_y}"},
              &out)) {
      return c;
    }
    int flag = 0;
    if (std::sscanf(out.c_str(), "%d %d %d", &flag, &c.x, &c.y) == 3) c.visible = flag == 1;
    return c;
  }

  // Polls every few milliseconds until `done` holds or the time is up.
  static bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // After a command line has been typed: waits until the shell shows its
  // prompt again, below the first row, with the cursor after it, and gives
  // that row.
  std::optional<size_t> waitForPrompt(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<size_t> promptRow;
    waitUntil(limit, [&] {
      const PaneCursor c = cursor();
      if (c.y <= 0 || c.x != kPromptWidth) return false;
      const auto rows = this->rows();
      if (static_cast<size_t>(c.y) >= rows.size() || rows[static_cast<size_t>(c.y)] != kPromptRow) {
        return false;
      }
      promptRow = static_cast<size_t>(c.y);
      return true;
    });
    return promptRow;
  }

 private:
  // Runs one tmux command against this pane's server; its standard output
  // into `out` where given.
  bool tmux(const std::vector<std::string>& args, std::string* out = nullptr) {
    if (tmux_.empty()) return false;
    std::vector<std::string> argText = {tmux_, "-u", "-L", socket_, "-f", "/dev/null"};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server inherits this environment; the pane's shell gets its
    // wiring from its own command line, never from here.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TAVO_", 0) == 0 || entry.rfind("TMUX", 0) == 0 ||
          entry.rfind("PROMPT_COMMAND=", 0) == 0) {
        continue;
      }
      envText.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      return false;
    }
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(pipeFds[1]);
    std::string text = slurp(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = std::move(text);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string tmux_;
  std::string socket_;
  std::string socketPath_;
  bool serverUp_ = false;
  bool started_ = false;
};

}  // namespace tavo::testing
