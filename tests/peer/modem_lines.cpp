// modem_lines DEVICE [TEXT]: what a serial device reports of its modem lines, in the guest of
// the peer test. Prints the lines that are up when the device has been opened, after DTR and RTS
// are dropped, and after they are raised again, each after the 65,536 us that the program
// waits before it reads DSR:
//   opened: DTR RTS CTS DSR CD; dropped: CTS DSR CD; raised: DTR RTS CTS DSR CD
// Sends TEXT last, when given (so that the host sees the line carry bytes), else nothing.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string linesNow(int fd) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) return std::string("TIOCMGET: ") + std::strerror(errno);
  struct Name {
    int bit;
    const char* text;
  };
  static const Name kNames[] = {{TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"},
                                {TIOCM_DSR, "DSR"}, {TIOCM_CD, "CD"},   {TIOCM_RI, "RI"}};
  std::string text;
  for (const Name& n : kNames) {
    if (lines & n.bit) text += (text.empty() ? "" : " ") + std::string(n.text);
  }
  return text.empty() ? "none" : text;
}

void settle() {
  usleep(65'536);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: modem_lines DEVICE [TEXT]\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::printf("cannot open: %s\n", std::strerror(errno));
    return 1;
  }
  settle();
  const std::string opened = linesNow(fd);
  int both = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &both);
  settle();
  const std::string dropped = linesNow(fd);
  ioctl(fd, TIOCMBIS, &both);
  settle();
  const std::string raised = linesNow(fd);
  if (argc == 3) {
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    const size_t length = std::strlen(argv[2]);
    if (write(fd, argv[2], length) != static_cast<ssize_t>(length)) {
      std::printf("cannot send: %s\n", std::strerror(errno));
      return 1;
    }
    tcdrain(fd);
  }
  close(fd);
  std::printf("opened: %s; dropped: %s; raised: %s\n", opened.c_str(), dropped.c_str(),
              raised.c_str());
  return 0;
}
