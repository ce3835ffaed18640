#include "port/local/posix_serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "port/system/posix_system_tree.h"

namespace tavo {

namespace {

struct Rate {
  uint32_t baud;
  speed_t speed;
};

// The rates termios names. A 16550 divisor gives 1,843,200 / (16 x divisor).
constexpr Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200},
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

bool speedFor(uint32_t baud, speed_t& speed) {
  for (const Rate& rate : kRates) {
    if (rate.baud == baud) {
      speed = rate.speed;
      return true;
    }
  }
  return false;
}

// Raw bytes, no flow control of either kind, no modem-line hang-ups.
void makeRaw(termios& t) {
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// The parts of the settings that must have taken.
bool sameSettings(const termios& a, const termios& b) {
  tcflag_t cflags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
#ifdef CMSPAR
  cflags |= CMSPAR;
#endif
  const tcflag_t iflags = IXON | IXOFF | IXANY | ISTRIP | INLCR | ICRNL | IGNCR;
  const tcflag_t lflags = ICANON | ECHO | ISIG | IEXTEN;
  return (a.c_cflag & cflags) == (b.c_cflag & cflags) &&
         (a.c_iflag & iflags) == (b.c_iflag & iflags) &&
         (a.c_oflag & OPOST) == (b.c_oflag & OPOST) &&
         (a.c_lflag & lflags) == (b.c_lflag & lflags) && cfgetospeed(&a) == cfgetospeed(&b) &&
         cfgetispeed(&a) == cfgetispeed(&b);
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// The program's own terminal: the controlling one (also when named as
// /dev/tty or through /proc), or one on standard input, output or error.
// The emulator would get the screen, and the user's terminal raw bytes.
std::string ownTerminal(int fd, dev_t device) {
  pid_t session = 0;
  if (ioctl(fd, TIOCGSID, &session) == 0 && session == getsid(0)) {
    return "the terminal this program runs in (its controlling terminal), refused as the "
           "emulator's line";
  }
  static constexpr const char* kStreams[] = {"standard input", "standard output", "standard error"};
  for (int stream = 0; stream < 3; ++stream) {
    struct stat info {};
    if (fstat(stream, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device &&
        isatty(stream) == 1) {
      return std::string("the terminal on this program's ") + kStreams[stream] +
             ", refused as the emulator's line";
    }
  }
  return "";
}

timespec timespecOf(uint64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

}  // namespace

std::string openFailureText(std::string_view path, int error, std::string_view group,
                            unsigned mode) {
  std::string text(path);
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return text + ": not found";
    case EACCES:
    case EPERM:
      text += ": permission denied";
      if (group.empty()) return text;
      // Joining the group helps only where the group may read and write.
      if ((mode & 0060) == 0060) {
        return text + ": the device belongs to group \"" + std::string(group) +
               "\" and the user must be a member of it (a new group takes effect at the next "
               "login)";
      }
      {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
        return text + ": its mode " + octal + " does not let its group \"" + std::string(group) +
               "\" read and write it, so joining that group would not help; a udev rule that gives "
               "the group "
               "access (MODE=\"0660\"), or the administrator, can open it to the user";
      }
    case EBUSY:
    case EWOULDBLOCK:
      return text + ": in use by another program";
    case EIO:
      return text + ": no UART behind this device node";
    case ENXIO:
    case ENODEV:
      return text + ": no device behind this node";
    case ENOTTY:
    case EISDIR:
      return text + ": not a serial device";
    default:
      return text + ": " + std::strerror(error);
  }
}

bool PosixSerialPort::refuse(std::string& why, std::string reason) {
  why = std::move(reason);
  close();
  return false;
}

bool PosixSerialPort::failed(int error) {
  error_ = error;
  return false;
}

std::string PosixSerialPort::lastError() {
  return std::strerror(error_);
}

namespace {

DeviceNumber numberOf(dev_t device) {
  return DeviceNumber{static_cast<uint32_t>(major(device)), static_cast<uint32_t>(minor(device))};
}

}  // namespace

// Read afresh at each open: a watch opens its line again after a failure,
// and the console can be moved meanwhile.
std::vector<DeviceNumber> PosixSerialPort::consoles() const {
  PosixSystemTree machine("");
  std::vector<DeviceNumber> numbers = systemConsoles(machine);
  if (alsoConsoles_) {
    for (const DeviceNumber& number : systemConsoles(*alsoConsoles_)) numbers.push_back(number);
  }
  return numbers;
}

bool PosixSerialPort::open(const std::string& path, std::string& why) {
  const std::vector<DeviceNumber> console = consoles();
  const std::string consoleRefusal = path + ": the system console, refused";
  // The console by the number of what the path names, links followed: it is
  // never opened, since an open alone raises DTR and RTS.
  struct stat beforeOpen {};
  if (::stat(path.c_str(), &beforeOpen) == 0 && S_ISCHR(beforeOpen.st_mode) &&
      isSystemConsole(console, numberOf(beforeOpen.st_rdev))) {
    return refuse(why, consoleRefusal);
  }
  // Non-blocking, so that the open does not wait for a carrier, and so that
  // no write can hold the run once it is asked to stop. What was opened is
  // looked at through the descriptor, so that a link swapped in after a
  // look at the path cannot bring the console or a terminal in.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    // errno is read before anything else can change it.
    const int error = errno;
    struct stat named {};
    const bool known = ::stat(path.c_str(), &named) == 0;
    // A file that could not be opened is named for what it is, if no device.
    if (known && !S_ISCHR(named.st_mode) && error != ENOENT) {
      return refuse(why, openFailureText(path, ENOTTY, ""));
    }
    return refuse(
        why, openFailureText(path, error, known ? groupName(named.st_gid) : "", named.st_mode));
  }
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    const int error = errno;
    return refuse(why, openFailureText(path, error, ""));
  }
  // A directory, a regular file, a pipe: nothing to open as a line.
  if (!S_ISCHR(info.st_mode)) return refuse(why, openFailureText(path, ENOTTY, ""));
  // Once more on what was opened: a link swapped in after the look above.
  if (isSystemConsole(console, numberOf(info.st_rdev))) return refuse(why, consoleRefusal);
  if (const std::string own = ownTerminal(fd_, info.st_rdev); !own.empty()) {
    return refuse(why, path + ": " + own);
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    return refuse(why, openFailureText(path, error, ""));
  }
  if (ioctl(fd_, TIOCEXCL) != 0) {
    const int error = errno;
    return refuse(why, openFailureText(path, error, ""));
  }
  exclusive_ = true;
  termios settings{};
  if (tcgetattr(fd_, &settings) != 0) {
    const int error = errno;
    return refuse(why, openFailureText(path, error, ""));
  }
  makeRaw(settings);
  if (tcsetattr(fd_, TCSANOW, &settings) != 0) {
    const int error = errno;
    return refuse(why, openFailureText(path, error, ""));
  }
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) != 0) {
    const int error = errno;
    if (error != ENOTTY && error != EINVAL && error != EOPNOTSUPP) {
      return refuse(why, openFailureText(path, error, ""));
    }
    // Pseudo-terminals and some USB adapters: the line sends, but the
    // emulator's DSR cannot be seen.
    modemLines_ = false;
  }
  return true;
}

bool PosixSerialPort::setFormat(const LineFormat& format, std::string& why) {
  auto refused = [&](std::string reason) {
    why = std::move(reason);
    return false;
  };
  speed_t speed{};
  if (!speedFor(format.baud, speed)) return refused("not a rate the system offers");
  termios settings{};
  if (tcgetattr(fd_, &settings) != 0) return refused(std::strerror(errno));
  makeRaw(settings);
  settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
  settings.c_cflag &= ~CMSPAR;
#endif
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  settings.c_cflag |= kSizes[std::clamp(format.dataBits, uint8_t{5}, uint8_t{8}) - 5];
  // termios has no 1.5 stop bits; two is the nearest that a receiver takes.
  if (format.stopBits != StopBits::One) settings.c_cflag |= CSTOPB;
  switch (format.parity) {
    case Parity::None:
      break;
    case Parity::Odd:
      settings.c_cflag |= PARENB | PARODD;
      break;
    case Parity::Even:
      settings.c_cflag |= PARENB;
      break;
    case Parity::Mark:
    case Parity::Space:
#ifdef CMSPAR
      settings.c_cflag |= PARENB | CMSPAR | (format.parity == Parity::Mark ? PARODD : 0);
      break;
#else
      return refused("stick parity is not offered");
#endif
  }
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  if (tcsetattr(fd_, TCSANOW, &settings) != 0) return refused(std::strerror(errno));
  // tcsetattr succeeds when any part of the change took.
  termios taken{};
  if (tcgetattr(fd_, &taken) != 0) return refused(std::strerror(errno));
  if (!sameSettings(settings, taken)) return refused("the device keeps other settings");
  return true;
}

SerialPort::Lines PosixSerialPort::setModemLines(bool dtr, bool rts) {
  if (!modemLines_) return Lines::Missing;
  int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int drop = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  if ((raise != 0 && ioctl(fd_, TIOCMBIS, &raise) != 0) ||
      (drop != 0 && ioctl(fd_, TIOCMBIC, &drop) != 0)) {
    failed(errno);
    return Lines::Failed;
  }
  return Lines::Done;
}

SerialPort::Lines PosixSerialPort::readDsr(bool& dsr) {
  if (!modemLines_) return Lines::Missing;
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) != 0) {
    failed(errno);
    return Lines::Failed;
  }
  dsr = (lines & TIOCM_DSR) != 0;
  return Lines::Done;
}

bool PosixSerialPort::write(std::span<const uint8_t> bytes, size_t& count) {
  count = 0;
  const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n > 0) {
    count = static_cast<size_t>(n);
    return true;
  }
  // It takes nothing now: the batched device waits for room, a hang-up or a stop.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  return failed(n < 0 ? errno : EIO);
}

bool PosixSerialPort::await(uint64_t ns, bool output) {
  pollfd p{fd_, static_cast<short>(output ? POLLOUT : 0), 0};
  const timespec timeout = timespecOf(ns);
  // A signal ends the wait early (EINTR); the caller looks for a stop.
  if (ppoll(&p, 1, &timeout, nullptr) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    return failed(EIO);
  }
  return true;
}

// Between two batches: a plain sleep, cheaper than a poll of the device. A
// hang-up meanwhile shows at the next batch's write, one batch later; a
// signal ends the sleep early (EINTR) and the pacer looks at the clock again.
bool PosixSerialPort::rest(uint64_t ns) {
  const timespec timeout = timespecOf(ns);
  return clock_nanosleep(CLOCK_MONOTONIC, 0, &timeout, nullptr) == 0;
}

bool PosixSerialPort::queued(uint32_t& bytes) {
  int inKernel = 0;
  if (ioctl(fd_, TIOCOUTQ, &inKernel) != 0) return failed(errno);
  bytes = static_cast<uint32_t>(std::max(inKernel, 0));
  return true;
}

// The kernel's own word on its transmitter: the last frames in a UART's
// FIFO. A signal ends it (EINTR), which the run then sees.
bool PosixSerialPort::flush() {
  if (tcdrain(fd_) == 0 || errno == EINTR) return true;
  return failed(errno);
}

void PosixSerialPort::discard() {
  if (fd_ >= 0) tcflush(fd_, TCOFLUSH);
}

void PosixSerialPort::close() {
  if (fd_ < 0) return;
  // Only the run that made the line exclusive lifts that: one refused as
  // busy must leave the flag of the run that holds the line alone.
  if (exclusive_) ioctl(fd_, TIOCNXCL);
  exclusive_ = false;
  ::close(fd_);  // releases the flock
  fd_ = -1;
}

}  // namespace tavo
