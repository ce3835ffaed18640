#include "port/posix_serial_port.h"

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
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace tavo {

namespace {

// A wait looks for a stop at least this often; a rest of the pacer is never
// longer than its credit, so it goes in one.
constexpr uint64_t kMaxWaitNs = Pacer::kCreditNs;
constexpr unsigned kConsoleMajor = 5;  // /dev/console is character device 5:1
constexpr unsigned kConsoleMinor = 1;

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

TermiosDevice::Options withClock(TermiosDevice::Options options) {
  if (!options.clock) options.clock = std::make_shared<MonotonicClock>();
  return options;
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

TermiosDevice::TermiosDevice(std::string path, Options options)
    : path_(std::move(path)), options_(withClock(std::move(options))), pacer_(*options_.clock) {}

TermiosDevice::~TermiosDevice() {
  closeDevice();
}

bool TermiosDevice::usable() {
  if (state_ == State::NotOpened) open();
  return state_ == State::Open && status_ == PortStatus::Ok;
}

bool TermiosDevice::refuse(const std::string& reason) {
  if (options_.diagnostics) options_.diagnostics(reason);
  closeDevice();
  state_ = State::Unusable;
  return false;
}

void TermiosDevice::lost(const char* what, int error) {
  if (status_ != PortStatus::Ok) return;
  status_ = PortStatus::LineLost;
  if (options_.diagnostics) {
    options_.diagnostics(path_ + ": line lost while " + what + ": " + std::strerror(error));
  }
}

bool TermiosDevice::isConsole(dev_t device) const {
  if (device == makedev(kConsoleMajor, kConsoleMinor)) return true;
  std::ifstream active(options_.sysClassTty + "/console/active");
  std::string name;
  while (active >> name) {
    if (name.find('/') != std::string::npos || name == "..") continue;
    std::ifstream numbers(options_.sysClassTty + "/" + name + "/dev");
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    if (numbers >> major >> colon >> minor && colon == ':' && makedev(major, minor) == device) {
      return true;
    }
  }
  return false;
}

namespace {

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

}  // namespace

bool TermiosDevice::open() {
  state_ = State::Unusable;
  // Non-blocking, so that the open does not wait for a carrier, and so that
  // no write can hold the run once it is asked to stop. What was opened is
  // looked at through the descriptor, so that a link swapped in after a
  // look at the path cannot bring the console or a terminal in.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    // errno is read before anything else can change it.
    const int error = errno;
    struct stat named {};
    const bool known = ::stat(path_.c_str(), &named) == 0;
    // A file that could not be opened is named for what it is, if no device.
    if (known && !S_ISCHR(named.st_mode) && error != ENOENT) {
      return refuse(openFailureText(path_, ENOTTY, ""));
    }
    return refuse(
        openFailureText(path_, error, known ? groupName(named.st_gid) : "", named.st_mode));
  }
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    const int error = errno;
    return refuse(openFailureText(path_, error, ""));
  }
  // A directory, a regular file, a pipe: nothing to open as a line.
  if (!S_ISCHR(info.st_mode)) return refuse(openFailureText(path_, ENOTTY, ""));
  // The console is recognised by its device number, so that a link to it
  // under another name is refused too.
  if (isConsole(info.st_rdev)) return refuse(path_ + ": the system console, refused");
  if (const std::string own = ownTerminal(fd_, info.st_rdev); !own.empty()) {
    return refuse(path_ + ": " + own);
  }
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    return refuse(openFailureText(path_, error, ""));
  }
  if (ioctl(fd_, TIOCEXCL) != 0) {
    const int error = errno;
    return refuse(openFailureText(path_, error, ""));
  }
  exclusive_ = true;
  termios settings{};
  if (tcgetattr(fd_, &settings) != 0) {
    const int error = errno;
    return refuse(openFailureText(path_, error, ""));
  }
  makeRaw(settings);
  if (tcsetattr(fd_, TCSANOW, &settings) != 0) {
    const int error = errno;
    return refuse(openFailureText(path_, error, ""));
  }
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) != 0) {
    const int error = errno;
    if (error != ENOTTY && error != EINVAL && error != EOPNOTSUPP) {
      return refuse(openFailureText(path_, error, ""));
    }
    // Pseudo-terminals and some USB adapters: the line sends, but the
    // emulator's DSR cannot be seen.
    modemLines_ = false;
  }
  state_ = State::Open;
  return true;
}

void TermiosDevice::configure(const LineFormat& format) {
  if (!usable()) return;
  const std::string wanted = std::to_string(format.baud) + " " + format.text();
  auto refused = [&](const std::string& why) {
    status_ = PortStatus::LineLost;
    if (options_.diagnostics)
      options_.diagnostics(path_ + ": cannot set the line to " + wanted + ": " + why);
  };
  flushPending();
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
  pacer_.setFormat(format);
}

void TermiosDevice::setModemLines(bool dtr, bool rts) {
  if (!usable() || !modemLines_) return;
  flushPending();
  int raise = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int drop = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  if (raise != 0 && ioctl(fd_, TIOCMBIS, &raise) != 0) return lost("setting DTR and RTS", errno);
  if (drop != 0 && ioctl(fd_, TIOCMBIC, &drop) != 0) return lost("setting DTR and RTS", errno);
}

bool TermiosDevice::dsr() {
  if (!usable()) return false;
  if (!modemLines_) {
    if (!noModemLinesNoted_ && options_.diagnostics) {
      options_.diagnostics(noModemLinesText(path_));
    }
    noModemLinesNoted_ = true;
    return false;
  }
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) != 0) {
    lost("reading DSR", errno);
    return false;
  }
  return (lines & TIOCM_DSR) != 0;
}

bool TermiosDevice::queued(int& bytes) {
  bytes = 0;
  if (ioctl(fd_, TIOCOUTQ, &bytes) == 0) return true;
  lost("sending", errno);
  return false;
}

bool TermiosDevice::held(uint32_t& bytes) {
  int inKernel = 0;
  if (!queued(inKernel)) return false;
  bytes = static_cast<uint32_t>(std::max(inKernel, 0));
  return true;
}

bool TermiosDevice::await(uint64_t ns, bool output) {
  ns = std::min(ns, kMaxWaitNs);
  pollfd p{fd_, static_cast<short>(output ? POLLOUT : 0), 0};
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // A signal ends the wait early (EINTR); the caller looks for a stop.
  if (ppoll(&p, 1, &timeout, nullptr) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    lost("sending", EIO);
    return false;
  }
  return true;
}

// Between two batches: a plain sleep, cheaper than a poll of the device. A
// hang-up meanwhile shows at the next batch's write, one batch later; a
// signal ends the sleep early (EINTR) and the pacer looks at the clock again.
bool TermiosDevice::rest(uint64_t /*untilNs*/, uint64_t ns) {
  const uint64_t slept = std::min(ns, kMaxWaitNs);
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(slept / 1'000'000'000);
  timeout.tv_nsec = static_cast<long>(slept % 1'000'000'000);
  return clock_nanosleep(CLOCK_MONOTONIC, 0, &timeout, nullptr) == 0 && slept == ns;
}

bool TermiosDevice::drainWait(uint64_t /*untilNs*/, uint64_t ns) {
  return await(ns, false);
}

bool TermiosDevice::flushPending() {
  size_t done = 0;
  while (done < pending_.size() && sending() && !stopping()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      pacer_.handed(static_cast<uint32_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The device takes nothing now: wait for room, a hang-up or a stop.
      if (!await(kMaxWaitNs, true)) break;
    } else {
      lost("sending", n < 0 ? errno : EIO);
    }
  }
  const bool all = done == pending_.size();
  pending_.clear();
  return all;
}

bool TermiosDevice::readyForByte() {
  if (!usable()) return true;  // nothing is sent, so a poll must not wait
  if (pacer_.credit() > 0) return true;
  flushPending();
  if (!sending()) return true;
  const bool granted = pacer_.grant(*this);
  return granted || !sending();
}

bool TermiosDevice::lineIdle() {
  if (!usable()) return true;
  if (!pending_.empty()) return false;
  // The line clock first: while it says the line is busy, the kernel need
  // not be asked.
  if (!pacer_.line().idle()) return false;
  int bytes = 0;
  if (!queued(bytes)) return true;
  return bytes == 0;
}

void TermiosDevice::transmit(uint8_t byte) {
  if (!usable() || !sending()) return;
  pending_.push_back(static_cast<char>(byte));
  pacer_.took();
  // The first byte after idle line goes at once: there a pause on the wire
  // ends, and it must not wait for the rest of its batch.
  if (pacer_.credit() == 0 || (pending_.size() == 1 && pacer_.line().idle())) flushPending();
}

void TermiosDevice::drain() {
  // Not a use of the line: a device nothing was sent to stays unopened.
  if (!sending()) return;
  pacer_.dropCredit();
  if (!flushPending()) return;
  if (!pacer_.drain(*this)) return;
  // The kernel's own word on its transmitter: the last frames in a UART's
  // FIFO. A signal ends it (EINTR), which the run then sees.
  if (tcdrain(fd_) != 0 && errno != EINTR) lost("sending", errno);
}

void TermiosDevice::finish(FinishMode mode) {
  if (sending()) {
    if (mode == FinishMode::Drain) {
      drain();
    } else {
      pending_.clear();
      tcflush(fd_, TCOFLUSH);
    }
  }
  closeDevice();
  state_ = State::Closed;
}

void TermiosDevice::closeDevice() {
  if (fd_ < 0) return;
  // Nothing must be left for close() to wait on: a closing serial port
  // waits up to 30 s for output that cannot leave.
  if (status_ != PortStatus::Ok || stopping()) tcflush(fd_, TCOFLUSH);
  // Only the run that made the line exclusive lifts that: one refused as
  // busy must leave the flag of the run that holds the line alone.
  if (exclusive_) ioctl(fd_, TIOCNXCL);
  exclusive_ = false;
  ::close(fd_);  // releases the flock
  fd_ = -1;
}

}  // namespace tavo
