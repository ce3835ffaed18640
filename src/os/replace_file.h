// A file written from its start by one writer that a stop request may cut
// short: the simulator's report. The platform opens and writes it
// (posix_write_open.cpp and posix_fd_write.cpp: through accepted links only,
// a FIFO without blocking; win32_replace_file.cpp: the C runtime's files).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavo {

// Opens `path` to be written from its start, as fopen(path, "w") would; -1
// on failure, with `why` the reason. `stopped` ends a wait for a reader.
int openForReplacing(const std::string& path, const std::function<bool()>& stopped,
                     std::string& why);
// Writes every byte, giving up once `stopped` says so while the file takes
// nothing. False (errno set) at the first error.
bool writeUnlessStopped(int fd, std::string_view text, const std::function<bool()>& stopped);
void closeDescriptor(int fd);

}  // namespace tavo
