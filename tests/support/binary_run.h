// Runs the real tavo binary in a scratch directory, as a user would from a
// shell: arguments, environment, files in the current directory; captures
// standard output, standard error and the exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/unprivileged.h"

extern char** environ;

namespace tavo::testing {

// The files of one directory, by name.
class Folder {
 public:
  explicit Folder(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string readText(const std::string& name) const {
    const auto bytes = read(name);
    return {bytes.begin(), bytes.end()};
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

 private:
  std::filesystem::path path_;
};

// A directory of the test's own, removed with all it holds at the end.
class ScratchDir : public Folder {
 public:
  ScratchDir() : Folder(made()) {}
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path(), ignored);
  }

 private:
  static std::filesystem::path made() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavo-test-XXXXXX").string();
    return mkdtemp(pattern.data());
  }
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Every COM port is wired to a path that does not exist unless the test says
// otherwise: a test never reaches this machine's own serial devices.
inline std::map<std::string, std::string> quietPorts(const ScratchDir& dir) {
  std::map<std::string, std::string> env;
  for (int n = 1; n <= 4; ++n) {
    env["TAVO_COM" + std::to_string(n)] =
        (dir.path() / ("no-such-COM" + std::to_string(n))).string();
  }
  return env;
}

inline std::string slurp(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The argument and environment vectors of one exec: the environment less
// every TAVO_ variable plus `env`. The vectors point into the strings, so the
// object must live until the exec.
class ExecLine {
 public:
  ExecLine(const std::string& binary, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env) {
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TAVO_", 0) != 0) envText_.push_back(entry);
    }
    for (const auto& [k, v] : env) envText_.push_back(k + "=" + v);
    for (auto& e : envText_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    argText_ = {binary};
    argText_.insert(argText_.end(), args.begin(), args.end());
    for (auto& a : argText_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  // Never returns: a child that cannot run the binary says why on its
  // standard error (where the test reads it) and ends with 127, as a shell's
  // child does.
  [[noreturn]] void exec() {
    execve(argv_[0], argv_.data(), envp_.data());
    const std::string why = std::string("test: cannot run ") + argv_[0] + " as uid " +
                            std::to_string(::geteuid()) + ": " + std::strerror(errno) + "\n";
    if (::write(2, why.data(), why.size()) < 0) {
      // nowhere left to say it
    }
    _exit(127);
  }

 private:
  std::vector<std::string> argText_;
  std::vector<std::string> envText_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Starts the binary in `dir` with `args` and the environment less every
// TAVO_ variable plus `env`; standard input is /dev/null, standard output and
// error go to the files given (created by the parent, so that a child that
// gives up root's rights can still write them). `inChild` runs in the child
// just before the exec (another user, a limit); a non-zero result ends the
// child with it. Returns the child's pid.
inline pid_t startTavo(const std::string& binary, const std::filesystem::path& dir,
                       const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& outPath,
                       const std::string& errPath, const std::function<int()>& inChild = {}) {
  ExecLine line(binary, args, env);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (inChild) {
      if (const int failed = inChild()) _exit(failed);
    }
    line.exec();
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  return pid;
}

inline RunResult runTavo(const std::string& binary, const ScratchDir& dir,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  // Standard output and error go to files, so a long run never blocks on a pipe.
  const std::string outPath = (dir.path() / ".stdout").string();
  const std::string errPath = (dir.path() / ".stderr").string();
  RunResult result;
  const pid_t pid = startTavo(binary, dir.path(), args, env, outPath, errPath);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = exitStatusOf(wstatus);
  result.out = dir.readText(".stdout");
  result.err = dir.readText(".stderr");
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return result;
}

// UTF-8 to code points, so that screen columns can be counted.
inline std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k <= extra && i + static_cast<size_t>(k) < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<uint8_t>(text[i + static_cast<size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

inline std::vector<std::u32string> screenRows(const std::string& transcript) {
  std::vector<std::u32string> rows;
  size_t start = 0;
  while (start < transcript.size()) {
    size_t end = transcript.find('\n', start);
    if (end == std::string::npos) end = transcript.size();
    rows.push_back(decodeUtf8(std::string_view(transcript).substr(start, end - start)));
    start = end + 1;
  }
  return rows;
}

inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace tavo::testing
