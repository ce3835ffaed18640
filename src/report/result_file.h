// Where the run's JSON goes, opened before the run so that a FILE that
// cannot be written ends the program before anything is sent:
//   "-"         standard output, streamed (the screen is then not drawn there)
//   a stream    a FIFO, a terminal, /dev/stdout: each line written as it comes
//   a file      written whole: a temporary beside it, renamed into place, so a
//               reader never sees half of it; with a watch, rewritten whole
//               after each load with every line so far
// (posix_result_file.cpp, win32_result_file.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavo {

class ResultFile {
 public:
  virtual ~ResultFile() = default;
  // One line of JSON Lines. False when it could not be written: `why` says why.
  virtual bool write(std::string_view line, std::string& why) = 0;
  // True when `path` is the file the JSON goes to (the same file, by
  // whatever name): the image must never be written over.
  virtual bool isTarget(const std::string& path) const = 0;
  // True when the JSON goes to standard output.
  virtual bool toStandardOutput() const = 0;
};

// Opens FILE ("-" or a path). Null with `why` (one line, naming FILE) when it
// cannot be written. `stopped` ends a wait for a FIFO's reader.
std::unique_ptr<ResultFile> openResultFile(const std::string& file,
                                           const std::function<bool()>& stopped, std::string& why);

}  // namespace tavo
