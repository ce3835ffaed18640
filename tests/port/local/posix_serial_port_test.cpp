// The termios port under the batched device, as the program makes a POSIX
// serial line, on pseudo-terminals: the test holds the master side and looks
// at what the device did to the slave side.
#include "port/local/posix_serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "port/local/batched_device.h"
#include "port/system/posix_system_tree.h"
#include "port/uart16550.h"
#include "support/memory_system_tree.h"

namespace tavo {
namespace {

using Lines = std::vector<std::string>;

// A test's machine, whose consoles are refused beside the machine's own: a
// directory tree below `machineRoot`, or one in memory.
struct TermiosOptions : BatchedDevice::Options {
  std::string machineRoot;
  std::optional<MemorySystemTree> memory;
};

std::unique_ptr<SystemTree> testMachine(const TermiosOptions& options) {
  if (options.memory) return std::make_unique<MemorySystemTree>(*options.memory);
  if (!options.machineRoot.empty()) return std::make_unique<PosixSystemTree>(options.machineRoot);
  return nullptr;
}

// The line posix_local_line.cpp makes: the batched device over the termios port.
struct TermiosLine : BatchedDevice {
  TermiosLine(std::string path, const TermiosOptions& options)
      : BatchedDevice(std::move(path), std::make_unique<PosixSerialPort>(testMachine(options)),
                      options) {}
};

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = ptsname(master);
    char pattern[] = "/tmp/tavo-tty-XXXXXX";
    dir = mkdtemp(pattern);
    // No consoles but the machine's own unless a test lists one.
    options.machineRoot = dir + "/machine";
    options.diagnostics = [this](const std::string& line) { diagnostics.push_back(line); };
  }
  void TearDown() override {
    if (master >= 0) close(master);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // What the link does: the probe's MCR writes, then the line set-up.
  static void probeAndSetUp(Uart16550& uart) {
    uart.write(4, 0x03);
    uart.read(6);
    uart.write(4, 0x00);
    for (auto [offset, value] :
         {std::pair{3, 0x83}, {0, 0x01}, {1, 0x00}, {3, 0x03}, {1, 0x00}, {2, 0xC7}}) {
      uart.write(static_cast<uint8_t>(offset), static_cast<uint8_t>(value));
    }
  }
  static void send(Uart16550& uart, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
      while ((uart.read(5) & 0x20) == 0) {
      }
      uart.write(0, b);
    }
  }

  // Reads what arrived on the master side, waiting up to a second for it.
  std::vector<uint8_t> receive(size_t count) {
    std::vector<uint8_t> got;
    while (got.size() < count) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      uint8_t buffer[256];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  int master = -1;
  std::string slave;
  std::string dir;
  TermiosOptions options;
  Lines diagnostics;
};

TEST_F(Pty, LineIsRawAt115200With8N1AndNoFlowControl) {
  // Cooked settings to begin with, so that raw mode must be set.
  termios cooked{};
  ASSERT_EQ(tcgetattr(master, &cooked), 0);
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_iflag |= IXON | IXOFF;
  cooked.c_cflag |= CRTSCTS;
  cfsetspeed(&cooked, B9600);
  ASSERT_EQ(tcsetattr(master, TCSANOW, &cooked), 0);

  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  // Bytes that a cooked line would change or act on.
  const std::vector<uint8_t> bytes = {0x02, 0xFD, 0x0A, 0x0D, 0x11, 0x13,
                                      0x00, 0xFF, 0x03, 0x7F, 0x04};
  send(uart, bytes);
  device.drain();
  EXPECT_EQ(receive(bytes.size()), bytes);

  termios seen{};
  ASSERT_EQ(tcgetattr(master, &seen), 0);
  EXPECT_EQ(cfgetospeed(&seen), B115200);
  EXPECT_EQ(cfgetispeed(&seen), B115200);
  EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(seen.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(seen.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(seen.c_iflag & (IXON | IXOFF | IXANY), 0u);
  EXPECT_EQ(seen.c_oflag & OPOST, 0u);
  EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(device.status(), PortStatus::Ok);
}

TEST_F(Pty, ALongStreamArrivesWholeAndInOrder) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  std::vector<uint8_t> bytes(20000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::vector<uint8_t> got;
  std::thread reader([&] { got = receive(bytes.size()); });
  send(uart, bytes);
  device.drain();
  reader.join();
  EXPECT_TRUE(got == bytes) << got.size() << " bytes arrived";
  EXPECT_EQ(device.status(), PortStatus::Ok);
}

// A pseudo-terminal has no modem lines: every probe (a watch makes one per
// load) reads DSR low, the reason is said once, and the line still sends.
TEST_F(Pty, NoModemLinesMeansDsrLowWithItsLine) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  for (int probe = 1; probe <= 2; ++probe) {
    uart.write(4, 0x03);
    uart.read(6);
    EXPECT_EQ(uart.read(6) & 0x20, 0) << "probe " << probe;
    uart.write(4, 0x00);
  }
  probeAndSetUp(uart);
  send(uart, {0x02, 0xFD});
  device.drain();
  EXPECT_EQ(receive(2), (std::vector<uint8_t>{0x02, 0xFD}));
  EXPECT_EQ(diagnostics, Lines{slave +
                               ": no modem control lines, so DSR cannot be read; a line "
                               "without a DSR wire is wired as \"" +
                               slave + ",dsr=dtr\""});
  EXPECT_EQ(device.status(), PortStatus::Ok);
}

TEST_F(Pty, MissingDeviceMeansDsrLowWithItsLine) {
  TermiosLine device("/nonexistent/tavo-tty", options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  EXPECT_EQ(uart.read(6) & 0x20, 0);
  send(uart, {0x01, 0xFE});  // goes nowhere, and the poll does not hang
  device.finish(FinishMode::Drain);
  EXPECT_EQ(diagnostics, Lines{"/nonexistent/tavo-tty: not found"});
  EXPECT_EQ(device.status(), PortStatus::Ok);  // the probe reports it, not the sending
}

// Draining and finishing are no use of a line: a port the run never used is
// not opened, so its failure is not reported.
TEST_F(Pty, AnUnusedDeviceIsNeverOpened) {
  TermiosLine device("/nonexistent/tavo-tty", options);
  device.drain();
  device.finish(FinishMode::Drain);
  EXPECT_TRUE(diagnostics.empty());
}

TEST_F(Pty, ADeviceHeldByAnotherProgramIsRefused) {
  const int other = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  TermiosLine device(slave, options);
  EXPECT_FALSE(device.dsr());
  EXPECT_FALSE(device.usable());
  EXPECT_EQ(diagnostics, Lines{slave + ": in use by another program"});
  close(other);
}

// A second run refused as busy leaves the line exclusive to the run that
// holds it: its close must not lift the flag the first run set.
TEST_F(Pty, ARunRefusedAsBusyLeavesTheHoldersExclusiveFlag) {
  TermiosLine holder(slave, options);
  ASSERT_TRUE(holder.usable()) << (diagnostics.empty() ? "" : diagnostics[0]);
  {
    TermiosLine second(slave, options);
    EXPECT_FALSE(second.usable());
    EXPECT_EQ(diagnostics, Lines{slave + ": in use by another program"});
  }
  // Anyone but root is kept out by the flag itself; root's open goes
  // through, and the flag is asked for.
  const int other = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (other < 0) {
    EXPECT_EQ(errno, EBUSY);
  } else {
    int exclusive = 0;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0) << "the refused run lifted the holder's exclusive flag";
    close(other);
  }
}

TEST_F(Pty, TheConsoleIsRefusedUnderAnyName) {
  struct stat info {};
  ASSERT_EQ(stat(slave.c_str(), &info), 0);
  const std::string sysClassTty = options.machineRoot + "/sys/class/tty";
  writeFile(sysClassTty + "/console/active", "tty0 ttyFAKE\n");
  writeFile(sysClassTty + "/tty0/dev", "4:0\n");
  writeFile(sysClassTty + "/ttyFAKE/dev",
            std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)) + "\n");
  const std::string link = dir + "/usb-Console_Cable-if00";  // as under /dev/serial/by-id
  ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);

  for (const std::string& path : {slave, link}) {
    diagnostics.clear();
    TermiosLine device(path, options);
    EXPECT_FALSE(device.dsr()) << path;
    EXPECT_EQ(diagnostics, Lines{path + ": the system console, refused"});
  }
}

// The console is known by its number before the open: the open alone would
// raise DTR and RTS on it. An inotify watch on the device node sees every
// open of it; the console named either way is refused with none, and the
// same node that is no console is opened (the watch sees that).
TEST_F(Pty, TheConsoleIsNeverOpened) {
  struct stat info {};
  ASSERT_EQ(stat(slave.c_str(), &info), 0);
  const std::string number =
      std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
  const std::string link = dir + "/serial-console";
  ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
  struct Case {
    const char* how;
    bool console;
    std::function<void(MemorySystemTree&)> describe;
  };
  const Case cases[] = {
      {"in /proc/consoles", true,
       [&](MemorySystemTree& t) {
         t.addFile("/proc/consoles",
                   "tty0                 -WU (EC p  )    4:0\nttyFAKE  -W- "
                   "(E  p a)    " +
                       number + "\n");
       }},
      {"in console/active", true,
       [&](MemorySystemTree& t) {
         t.addFile("/sys/class/tty/console/active", "tty0 ttyFAKE\n");
         t.addFile("/sys/class/tty/tty0/dev", "4:0\n");
         t.addFile("/sys/class/tty/ttyFAKE/dev", number + "\n");
       }},
      {"another console", false,
       [&](MemorySystemTree& t) {
         t.addFile("/proc/consoles", "ttyS9 -W- (EC p a) 4:73\n");
         t.addFile("/sys/class/tty/console/active", "ttyS9\n");
         t.addFile("/sys/class/tty/ttyS9/dev", "4:73\n");
       }},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {slave, link}) {
      SCOPED_TRACE(std::string(c.how) + ", " + path);
      options.memory.emplace();
      c.describe(*options.memory);
      const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, slave.c_str(), IN_OPEN), 0);
      diagnostics.clear();
      {
        TermiosLine device(path, options);
        device.dsr();
      }
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(watch, events, sizeof events);
      close(watch);
      if (c.console) {
        EXPECT_EQ(diagnostics, Lines{path + ": the system console, refused"});
        EXPECT_LT(n, 0) << "the console was opened";
      } else {
        for (const std::string& line : diagnostics)
          EXPECT_EQ(line.find("the system console"), std::string::npos) << line;
        EXPECT_GT(n, 0) << "the line was not opened";
      }
    }
  }
}

TEST_F(Pty, ALineLostWhileSendingIsReportedOnce) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  send(uart, {0x02, 0xFD});
  diagnostics.clear();
  close(master);  // the far end goes away, as a pulled-out USB adapter does
  master = -1;
  send(uart, {0x03, 0xFC, 0x07, 0xF8});
  device.drain();
  EXPECT_EQ(device.status(), PortStatus::LineLost);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].rfind(slave + ": line lost while ", 0), 0u) << diagnostics[0];
  EXPECT_NE(diagnostics[0].find("Input/output error"), std::string::npos) << diagnostics[0];
  EXPECT_TRUE(device.readyForByte());  // polls end
}

// A pseudo-terminal takes bytes as fast as they come and reports an empty
// queue: the line clock alone keeps them to the line rate.
TEST_F(Pty, BytesLeaveNoFasterThanTheLineAndADrainWaitsForTheLast) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  std::vector<uint8_t> got;
  std::thread reader([&] { got = receive(576); });
  const auto start = std::chrono::steady_clock::now();
  send(uart, std::vector<uint8_t>(576, 0x55));  // 50 ms of line at 115,200 baud
  device.drain();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  reader.join();
  EXPECT_EQ(got.size(), 576u);
  EXPECT_GE(ms, 0.99 * 50.0);
  EXPECT_TRUE(device.lineIdle());
  EXPECT_EQ(device.status(), PortStatus::Ok);
}

// Where a pause ends: the first byte after idle line reaches the far end as
// it is handed over, not once the rest of its batch has come.
TEST_F(Pty, TheFirstByteAfterAPauseLeavesAtOnce) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  send(uart, {0x02, 0xFD});
  device.drain();
  EXPECT_EQ(receive(2), (std::vector<uint8_t>{0x02, 0xFD}));
  send(uart, {0x03});
  EXPECT_EQ(receive(1), (std::vector<uint8_t>{0x03}));
  send(uart, {0xFC});  // the rest of a batch waits for the batch, or a drain
  device.drain();
  EXPECT_EQ(receive(1), (std::vector<uint8_t>{0xFC}));
}

// A hand-over passes the rest of a batch to the kernel at once, without a
// drain's wait for the line.
TEST_F(Pty, AHandOverPassesTheHeldBytesOnAtOnce) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  send(uart, {0x03, 0xFC, 0x55});
  EXPECT_EQ(receive(1), (std::vector<uint8_t>{0x03}));  // the first after idle line
  device.handOver();
  EXPECT_EQ(receive(2), (std::vector<uint8_t>{0xFC, 0x55}));
  device.drain();
  EXPECT_TRUE(device.lineIdle());
}

// Bytes on their way when the far end goes: a slow line, so that the drain
// is still waiting on the line clock when the hang-up comes.
TEST_F(Pty, AHangUpWhileDrainingIsALostLine) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  for (auto [offset, value] : {std::pair{3, 0x83}, {0, 0x80}, {1, 0x01}, {3, 0x03}}) {
    uart.write(static_cast<uint8_t>(offset), static_cast<uint8_t>(value));  // 300 baud
  }
  ASSERT_EQ(device.status(), PortStatus::Ok) << diagnostics.back();
  send(uart, {1, 2, 3, 4, 5, 6, 7, 8});  // 267 ms of line
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(master);
    master = -1;
  });
  device.drain();
  closer.join();
  EXPECT_EQ(device.status(), PortStatus::LineLost);
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics.back().rfind(slave + ": line lost while sending", 0), 0u)
      << diagnostics.back();
}

// A line that takes nothing (its output stopped) holds every wait until the
// run is asked to stop, and then none.
TEST_F(Pty, AStopRequestEndsTheWaitOnALineThatTakesNothing) {
  const int held = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  std::atomic<bool> stop{false};
  options.interrupted = [&stop] { return stop.load(); };
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  probeAndSetUp(uart);
  ASSERT_EQ(tcflow(held, TCOOFF), 0);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  send(uart, std::vector<uint8_t>(100, 0x33));
  device.drain();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  stopper.join();
  EXPECT_GE(ms, 190.0) << "the device did not wait for the line";
  EXPECT_LT(ms, 2000.0) << "the stop request was not seen";
  EXPECT_EQ(device.status(), PortStatus::Ok);  // stopped, not lost
  int arrived = -1;
  ASSERT_EQ(ioctl(master, FIONREAD, &arrived), 0);
  EXPECT_EQ(arrived, 0);
  device.finish(FinishMode::Discard);
  close(held);
}

// A pseudo-terminal always carries 8 bits without parity: the read-back
// shows that 7E1 did not take, although tcsetattr succeeds.
TEST_F(Pty, SettingsThatDoNotTakeLoseTheLine) {
  TermiosLine device(slave, options);
  Uart16550 uart(device);
  uart.write(3, 0x83);
  uart.write(0, 0x0C);
  uart.write(1, 0x00);
  uart.write(3, 0x1A);
  EXPECT_EQ(device.status(), PortStatus::LineLost);
  EXPECT_EQ(diagnostics.back(),
            slave + ": cannot set the line to 9600 7E1: the device keeps other settings");
}

TEST(PosixSerialPort, OpenFailureTexts) {
  struct Case {
    int error;
    const char* group;
    const char* text;
    unsigned mode = 020660;  // a character device its group may read and write
  };
  const Case cases[] = {
      {ENOENT, "", "/dev/ttyUSB0: not found"},
      {EACCES, "dialout",
       "/dev/ttyUSB0: permission denied: the device belongs to group \"dialout\" and the user must "
       "be a member of it (a new group takes effect at the next login)"},
      // Its owner's alone: the group would not help.
      {EACCES, "dialout",
       "/dev/ttyUSB0: permission denied: its mode 0600 does not let its group \"dialout\" read "
       "and write it, so joining that group would not help; a udev rule that gives the group "
       "access (MODE=\"0660\"), or "
       "the administrator, can open it to the user",
       020600},
      // The group may read but not write.
      {EACCES, "dialout",
       "/dev/ttyUSB0: permission denied: its mode 0640 does not let its group \"dialout\" read "
       "and write it, so joining that group would not help; a udev rule that gives the group "
       "access (MODE=\"0660\"), or "
       "the administrator, can open it to the user",
       020640},
      {EBUSY, "", "/dev/ttyUSB0: in use by another program"},
      {EWOULDBLOCK, "", "/dev/ttyUSB0: in use by another program"},
      {EIO, "", "/dev/ttyUSB0: no UART behind this device node"},
      {ENODEV, "", "/dev/ttyUSB0: no device behind this node"},
      {ENOTTY, "", "/dev/ttyUSB0: not a serial device"},
      {EISDIR, "", "/dev/ttyUSB0: not a serial device"},
      {ENXIO, "", "/dev/ttyUSB0: no device behind this node"},
      {ENOTDIR, "", "/dev/ttyUSB0: not found"},
      {EPERM, "", "/dev/ttyUSB0: permission denied"},
      {EMFILE, "", "/dev/ttyUSB0: Too many open files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openFailureText("/dev/ttyUSB0", c.error, c.group, c.mode), c.text);
  }
}

}  // namespace
}  // namespace tavo
