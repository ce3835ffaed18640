// The simulator's report on Windows: a file of the C runtime, opened to be
// written from its start in binary mode. There are no FIFOs or planted
// links to guard against here; a write goes to the end or fails.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "os/replace_file.h"
#include "os/win32_text.h"

namespace tavo {

int openForReplacing(const std::string& path, const std::function<bool()>&, std::string& why) {
  const int fd = ::_wopen(wideFromUtf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) why = std::strerror(errno);
  return fd;
}

bool writeUnlessStopped(int fd, std::string_view text, const std::function<bool()>&) {
  while (!text.empty()) {
    const int n = ::_write(fd, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::_close(fd);
}

}  // namespace tavo
