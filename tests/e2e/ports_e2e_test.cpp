// tavo --ports against a machine description that the test builds: sysfs,
// /dev and /proc below a scratch directory given in TAVO_SYSROOT. Device
// nodes are plain files there; the listing must not need to open them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/far_end.h"

namespace tavo::testing {
namespace {

namespace fs = std::filesystem;

// Builds the fake tree of sysfs, /dev, /proc and /run by plain files and symbolic links. Callers
// give absolute paths as the real machine has them, such as "/sys/class/tty/ttyS0". Each method
// strips the leading slash before joining, because an absolute right-hand side would replace root_
// and the write would land in the real /sys or /dev.
class FakeMachine {
 public:
  explicit FakeMachine(const fs::path& root) : root_(root) {}

  // Creates the missing parent directories and overwrites a file that is there, so usb() may write
  // the root hub's idVendor once for each adapter. The added newline ends the value as in a sysfs
  // attribute; text "" leaves a file of one byte.
  void file(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::ofstream(root_ / path.substr(1)) << text << "\n";
  }
  // The target is stored as given and need not exist. The driver links dangle in this tree, as
  // nothing creates /sys/bus, so a reader can take the driver's name only from the last part of
  // the target.
  void link(const std::string& path, const std::string& target) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::error_code none;
    // The first link wins: a second call for the same path is dropped without a word, even with
    // another target. Without this return, create_symlink would throw when the second 8250 port
    // makes the driver link again.
    if (fs::is_symlink(root_ / path.substr(1), none)) return;  // shared by several ports
    fs::create_symlink(target, root_ / path.substr(1));
  }
  void dir(const std::string& path) { fs::create_directories(root_ / path.substr(1)); }
  // The node as a link to a real device (a pseudo-terminal) in place of the
  // plain file that stands for it.
  void nodeTo(const std::string& node, const std::string& device) {
    // Call this after usb(), which makes the directory and the plain file. In the other order,
    // file() would follow the link and write its newline into the pseudo-terminal.
    fs::remove(root_ / node.substr(1));
    fs::create_symlink(device, root_ / node.substr(1));
  }

  // A USB serial adapter: its USB device with the identity strings, the tty
  // below its interface, the driver, the node and the by-id link.
  struct Usb {
    // The constants below fill these fields by position, so a new field belongs at the end, with a
    // default, or each of them has to change.
    std::string port;  // 1-1
    std::string vendor, product, maker, name, serial;
    std::string driver;  // ftdi_sio, cp210x, ch341, cdc_acm
    std::string tty;     // ttyUSB0, ttyACM0
    std::string byId;    // empty: no link
    // Two hex digits, as bInterfaceNumber holds them. "0a" would give the directory 1-1:1.10,
    // while the attribute file inside it keeps "0a".
    std::string interface = "00";
    std::string config = "1";
  };
  // Lays out one adapter so that a reader can start at /sys/class/tty, follow the link to the tty,
  // then "device" to its parent, and climb from there to the interface and the USB device. The PCI
  // address and the port in these paths are what the expected ID_PATH comes from: port 1-2 and
  // interface 1-2:1.0 give pci-0000:00:14.0-usb-0:2:1.0.
  void usb(const Usb& u) {
    const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + u.port;
    file(device + "/idVendor", u.vendor);
    file(device + "/idProduct", u.product);
    // An empty string leaves the attribute file out altogether, which is how an adapter without
    // that descriptor looks. kCh341 has neither manufacturer nor serial.
    if (!u.maker.empty()) file(device + "/manufacturer", u.maker);
    if (!u.name.empty()) file(device + "/product", u.name);
    if (!u.serial.empty()) file(device + "/serial", u.serial);
    // The hub has an idVendor too, one level above the adapter's, so a climb from the tty must
    // stop at the nearest one. The tests expect 0403 for ttyUSB0, not 1d6b.
    file("/sys/devices/pci0000:00/0000:00:14.0/usb1/idVendor", "1d6b");  // the root hub
    // The interface's directory is numbered in decimal, its bInterfaceNumber in hex.
    const std::string iface = device + "/" + u.port + ":" + u.config + "." +
                              std::to_string(std::stoi(u.interface, nullptr, 16));
    file(iface + "/bInterfaceNumber", u.interface);
    // usb-serial drivers put a port device between the interface and the
    // tty; cdc_acm binds the interface itself.
    const bool acm = u.driver == "cdc_acm";
    // For ttyUSB0 this is .../1-1:1.0/ttyUSB0, for ttyACM0 the interface .../1-4:1.0 itself. The
    // driver link therefore sits one level deeper for usb-serial and needs seven steps up to /sys
    // in place of six.
    const std::string parent = acm ? iface : iface + "/" + u.tty;
    dir(parent + "/tty/" + u.tty);
    link(parent + "/driver", acm ? "../../../../../../bus/usb/drivers/cdc_acm"
                                 : "../../../../../../../bus/usb-serial/drivers/" + u.driver);
    // substr(4) cuts "/sys" off, and "../.." leads from /sys/class/tty back to /sys, so the link
    // is relative and stays inside the scratch tree.
    link("/sys/class/tty/" + u.tty, "../.." + parent.substr(4) + "/tty/" + u.tty);
    // Two levels up from tty/ttyUSB0 is the parent chosen above, where the driver link is.
    link(parent + "/tty/" + u.tty + "/device", "../..");
    file("/dev/" + u.tty, "");
    if (!u.byId.empty()) link("/dev/serial/by-id/" + u.byId, "../../" + u.tty);
  }

  // An 8250 port on the platform bus; type 0 means no UART answered.
  void uart8250(const std::string& tty, const std::string& type) {
    // All ports of this layout share the one platform device, so its driver link is made by the
    // first call and skipped by the later ones. Type "4" is the value that the tests expect to
    // read as "16550A UART".
    const std::string ttyDir = "/sys/devices/platform/serial8250/tty/" + tty;
    file(ttyDir + "/type", type);
    link(ttyDir + "/device", "../..");
    link("/sys/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");
    link("/sys/class/tty/" + tty, "../../devices/platform/serial8250/tty/" + tty);
    file("/dev/" + tty, "");
  }

  // The same on a newer kernel: the serial core's controller and port
  // devices (bus serial-base) stand between the tty and the UART's device.
  void uart8250OnSerialBase(const std::string& tty, const std::string& type) {
    // Here "device" leads to the port device, whose driver link ends in "port", and the controller
    // above it has one that ends in "ctrl". A reader must climb past both to find serial8250, the
    // driver that the tests expect for either layout.
    const std::string ctrl = "/sys/devices/platform/serial8250/serial8250:0";
    const std::string port = ctrl + "/serial8250:0.0";
    const std::string ttyDir = port + "/tty/" + tty;
    file(ttyDir + "/type", type);
    link(ttyDir + "/device", "../..");
    link(port + "/driver", "../../../../../bus/serial-base/drivers/port");
    link(ctrl + "/driver", "../../../../bus/serial-base/drivers/ctrl");
    link("/sys/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");
    link("/sys/class/tty/" + tty, "../.." + ttyDir.substr(4));
    file("/dev/" + tty, "");
  }

  // A tty with no device link and no driver. It has a class entry and a node like the others, yet
  // the listing must leave it out.
  void virtualTerminal(const std::string& tty) {
    dir("/sys/devices/virtual/tty/" + tty);
    link("/sys/class/tty/" + tty, "../../devices/virtual/tty/" + tty);
    file("/dev/" + tty, "");
  }

  // One open descriptor, number 3, is enough to make the process a holder. The target is the path
  // as the process sees it, such as /dev/ttyUSB1, without the scratch root in front.
  void process(const std::string& pid, const std::string& comm, const std::string& fdTarget) {
    file("/proc/" + pid + "/comm", comm);
    link("/proc/" + pid + "/fd/3", fdTarget);
  }

 private:
  fs::path root_;
};

// The lines come without their newline. A newline at the end adds no empty last element, and empty
// text gives an empty vector, so size() is the number of printed rows.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A scratch directory with a machine below it and the environment that points the program there.
// The members are initialized in the order of declaration and each uses one before it (dir, root,
// machine, env), so the order must stay. The files of a run go into dir itself, beside the
// "machine" directory.
struct PortsRun {
  ScratchDir dir;
  fs::path root = dir.path() / "machine";
  FakeMachine machine{root};
  std::map<std::string, std::string> env{{"TAVO_SYSROOT", root.string()}};

  // The class directory is there even when a test adds no tty, so an empty machine is one with
  // nothing to list, not one without sysfs.
  PortsRun() { fs::create_directories(root / "sys/class/tty"); }
  RunResult run() { return runTavo(TAVO_BINARY, dir, {"--ports"}, env); }
};

// The values follow the field order of Usb; interface "00" and config "1" come from the defaults,
// which gives the directory 1-1:1.0.
const FakeMachine::Usb kFtdi{"1-1",
                             "0403",
                             "6001",
                             "FTDI",
                             "FT232R USB UART",
                             "A1B2C3",
                             "ftdi_sio",
                             "ttyUSB0",
                             "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"};
const FakeMachine::Usb kCp210x{
    "1-2",
    "10c4",
    "ea60",
    "Silicon Labs",
    "CP2102 USB to UART Bridge Controller",
    "0001",
    "cp210x",
    "ttyUSB1",
    "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0"};
// A CH340 says little about itself: no maker, no serial number, no by-id link.
const FakeMachine::Usb kCh341{"1-3", "1a86", "7523", "", "USB Serial", "", "ch341", "ttyUSB2", ""};
// The one adapter that takes the cdc_acm branch of usb(), with no port device between the
// interface and the tty.
const FakeMachine::Usb kAcm{"1-4",
                            "2341",
                            "0043",
                            "Arduino (www.arduino.cc)",
                            "Uno",
                            "7563",
                            "cdc_acm",
                            "ttyACM0",
                            "usb-Arduino__www.arduino.cc__Uno_7563-if00"};

// Checks the whole output at once, so a row too many, such as one for tty1, fails as well as a
// wrong one.
TEST(Ports, EveryKindOfLineWithItsIdentityHolderAndComPort) {
  PortsRun r;
  for (const auto& usb : {kFtdi, kCp210x, kCh341, kAcm}) r.machine.usb(usb);
  // One port in the newer layout beside two in the older one: both have to lead to the same driver
  // name, and the two ports of type 0 have to share a single row.
  r.machine.uart8250OnSerialBase("ttyS0", "4");
  r.machine.uart8250("ttyS1", "0");
  r.machine.uart8250("ttyS2", "0");
  r.machine.virtualTerminal("tty1");
  r.machine.process("4242", "minicom", "/dev/ttyUSB1");
  // A process that holds no listed line; neither bash nor its pid may turn up in the output.
  r.machine.process("77", "bash", "/dev/pts/0");
  r.env["TAVO_COM1"] = "";  // unset: /dev/ttyS0
  // The wiring names the by-id link, so the link has to be resolved to ttyUSB0 before that row can
  // carry COM2.
  r.env["TAVO_COM2"] = "/dev/serial/by-id/" + kFtdi.byId;
  r.env["TAVO_COM3"] = "sim:report.json";
  r.env["TAVO_COM4"] = "tcp://127.0.0.1:4000,dsr=dtr";

  const RunResult result = r.run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The rows are in order of node name (ttyACM0, ttyS0, ttyUSB0 and so on), not in the order of
  // creation above. After them come the ports without a UART in one row, then one row for each COM
  // port.
  const std::vector<std::string> expected = {
      "/dev/serial/by-id/usb-Arduino__www.arduino.cc__Uno_7563-if00 -> /dev/ttyACM0, cdc_acm, "
      "USB 2341:0043 \"Arduino (www.arduino.cc)\" \"Uno\" serial \"7563\", free, identity "
      "usb:2341:0043:7563, ID_PATH pci-0000:00:14.0-usb-0:4:1.0",
      "/dev/ttyS0, serial8250, 16550A UART, free, COM1",
      "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 -> /dev/ttyUSB0, ftdi_sio, "
      "USB 0403:6001 \"FTDI\" \"FT232R USB UART\" serial \"A1B2C3\", free, COM2, identity "
      "usb:0403:6001:A1B2C3, ID_PATH pci-0000:00:14.0-usb-0:1:1.0",
      "/dev/serial/by-id/" + kCp210x.byId +
          " -> /dev/ttyUSB1, cp210x, USB 10c4:ea60 \"Silicon Labs\" \"CP2102 USB to UART Bridge "
          "Controller\" serial \"0001\", held by minicom (pid 4242), identity usb:10c4:ea60:0001, "
          "ID_PATH pci-0000:00:14.0-usb-0:2:1.0",
      "/dev/ttyUSB2, ch341, USB 1a86:7523 \"USB Serial\", free, identity usb:1a86:7523, ID_PATH "
      "pci-0000:00:14.0-usb-0:3:1.0",
      "No UART behind /dev/ttyS1, /dev/ttyS2 (8250 ports the kernel keeps)",
      "COM1: /dev/ttyS0 (TAVO_COM1 unset): /dev/ttyS0, serial8250, 16550A UART",
      "COM2: /dev/serial/by-id/" + kFtdi.byId +
          ": /dev/ttyUSB0, ftdi_sio, USB 0403:6001 \"FTDI\" \"FT232R USB UART\" serial \"A1B2C3\"",
      "COM3: sim:report.json: the built-in emulator simulator, report report.json",
      "COM4: tcp://127.0.0.1:4000,dsr=dtr: a network serial line (raw TCP) at 127.0.0.1:4000, "
      "DSR taken from DTR",
  };
  EXPECT_EQ(linesOf(result.out), expected) << result.out;
}

TEST(Ports, WiringThatNamesNoListedLine) {
  PortsRun r;
  r.machine.uart8250("ttyS0", "0");
  r.machine.uart8250("ttyS1", "0");
  // A node without an entry in /sys/class/tty. It differs from /dev/ttyUSB7, which has no node at
  // all, and the two get different answers.
  r.machine.file("/dev/null", "");
  r.env["TAVO_COM1"] = "";
  r.env["TAVO_COM2"] = "/dev/ttyUSB7";
  r.env["TAVO_COM3"] = "/dev/null";
  r.env["TAVO_COM4"] = "/dev/ttyUSB0,dsr=maybe";
  const RunResult result = r.run();
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> lines = linesOf(result.out);
  // The notice, the row of ports without a UART and four COM rows. The assertion ends the test
  // here on any other number, before the fixed indexes below could run past the end.
  ASSERT_EQ(lines.size(), 6u) << result.out;
  EXPECT_TRUE(lines[0].starts_with("No serial lines found")) << lines[0];
  EXPECT_NE(lines[0].find("dmesg"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "No UART behind /dev/ttyS0, /dev/ttyS1 (8250 ports the kernel keeps)");
  // The default device is looked up and described even though the list itself shows it only as a
  // port without a UART.
  EXPECT_EQ(lines[2], "COM1: /dev/ttyS0 (TAVO_COM1 unset): /dev/ttyS0, serial8250, no UART");
  EXPECT_EQ(lines[3], "COM2: /dev/ttyUSB7: no such device");
  EXPECT_EQ(lines[4], "COM3: /dev/null: not a serial line that the kernel lists");
  EXPECT_TRUE(lines[5].starts_with("COM4: /dev/ttyUSB0,dsr=maybe: refused: ")) << lines[5];
}

TEST(Ports, AnEmptyMachineSaysWhereToLook) {
  PortsRun r;
  r.env["TAVO_COM1"] = "rfc2217://[::1]:2217";
  const RunResult result = r.run();
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> lines = linesOf(result.out);
  // One row fewer than in the test above: with no 8250 port there is no "No UART" row, so COM1 is
  // at index 1.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_TRUE(lines[0].starts_with("No serial lines found")) << lines[0];
  EXPECT_EQ(lines[1], "COM1: rfc2217://[::1]:2217: a network serial line (RFC 2217) at [::1]:2217");
  EXPECT_EQ(lines[2], "COM2: /dev/ttyS1 (TAVO_COM2 unset): no such device");
}

// A device's strings, a by-id link's name and a program's name can hold any
// byte; none reaches the terminal raw.
TEST(Ports, AHostileMachineCannotActOnTheTerminal) {
  PortsRun r;
  // Terminal sequences and single control bytes, then bytes that are not valid UTF-8: 0x9b and
  // 0xff cannot start a character, and 0xc3 needs a continuation byte where "(" follows.
  const std::string hostile = "\x1b[2J\x1b]0;owned\x07\b\x7f\x9b\xff\xc3(";
  // The same text as the listing must print it: short escapes where there is one (\e, \a, \b), \x
  // and two hex digits for the rest. The "(" after 0xc3 stays, so a broken sequence does not
  // swallow its neighbour.
  const std::string shown = "\\e[2J\\e]0;owned\\a\\b\\x7f\\x9b\\xff\\xc3(";
  FakeMachine::Usb usb = kFtdi;
  usb.maker = "M" + hostile;
  usb.name = "P" + hostile;
  usb.serial = "S" + hostile;
  usb.byId = "usb-" + hostile + "-if00";
  r.machine.usb(usb);
  r.machine.process("4242", "C" + hostile, "/dev/ttyUSB0");
  r.env["TAVO_COM1"] = "/dev/ttyUSB0";
  r.env["TAVO_COM2"] = "sim:R" + hostile;
  const RunResult result = r.run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // 0xc3 is not in this list; the exact comparison of the rows below covers it. The cast to
  // unsigned char makes a failure print 155 for 0x9b, where a signed char would give -101.
  for (const char raw : {'\x1b', '\x07', '\b', '\x7f', '\x9b', '\xff'}) {
    EXPECT_EQ(result.out.find(raw), std::string::npos)
        << "byte " << static_cast<int>(static_cast<unsigned char>(raw)) << " raw in\n"
        << result.out;
  }
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  // The serial number appears in two encodings. The quoted one uses the backslash escapes, while
  // the identity uses percent codes, also for printable characters such as "[" (%5b), ";" (%3b)
  // and "(" (%28).
  EXPECT_EQ(lines[0], "/dev/serial/by-id/usb-" + shown + "-if00 -> /dev/ttyUSB0, ftdi_sio, USB " +
                          "0403:6001 \"M" + shown + "\" \"P" + shown + "\" serial \"S" + shown +
                          "\", held by C" + shown +
                          " (pid 4242), COM1, identity "
                          "usb:0403:6001:S%1b%5b2J%1b%5d0%3bowned%07%08%7f%9b%ff%c3%28, "
                          "ID_PATH pci-0000:00:14.0-usb-0:1:1.0");
  EXPECT_EQ(lines[2],
            "COM2: sim:R" + shown + ": the built-in emulator simulator, report R" + shown);
}

// The listing is the job of --ports: where it cannot be written, the run says
// so on standard error and fails, as --help does.
TEST(Ports, AListingOntoAFullDiskReportsTheWriteErrorWithStatus1) {
  // Each write to /dev/full fails with ENOSPC. Without the device the test could prove nothing, so
  // its absence is a failure here.
  struct stat st {};
  ASSERT_EQ(::stat("/dev/full", &st), 0)
      << "this test writes to /dev/full: " << std::strerror(errno);
  PortsRun r;
  r.machine.uart8250("ttyS0", "4");
  const std::string errPath = (r.dir.path() / ".stderr").string();
  // Standard output goes to the full device and standard error to a file, so the message can still
  // be read after the exit.
  const pid_t pid = startTavo(TAVO_BINARY, r.dir.path(), {"--ports"}, r.env, "/dev/full", errPath);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_EQ(exitStatusOf(wstatus), 1);
  EXPECT_EQ(r.dir.readText(".stderr"), "tavo: standard output could not be written: " +
                                           std::string(std::strerror(ENOSPC)) + "\n");
}

// The kernel's console, named by device number in /proc/consoles, is marked
// in the list; a run wired to it refuses it without opening it (an open
// raises DTR and RTS). An inotify watch on the node sees every open of it.
TEST(Ports, TheConsoleIsMarkedAndARunNeverOpensIt) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process. The
  // slave side can be opened only after grantpt and unlockpt, so without them a missing open event
  // would prove nothing.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << "a pseudo-terminal for the console: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a static buffer that a later call may overwrite, hence the copy.
  const std::string slave = ::ptsname(master);
  struct stat info {};
  ASSERT_EQ(::stat(slave.c_str(), &info), 0);

  PortsRun r;
  r.machine.uart8250("ttyS0", "4");
  // The device number is what ties ttyS0 to the first row of /proc/consoles below; both must say
  // 4:64.
  r.machine.file("/sys/devices/platform/serial8250/tty/ttyS0/dev", "4:64");
  // The second row carries the real device number of the pseudo-terminal, taken from st_rdev, so
  // that the run further down finds its own line among the consoles.
  r.machine.file("/proc/consoles",
                 "ttyS0                -W- (EC p a)    4:64\n"
                 "pts                  -W- (E  p  )    " +
                     std::to_string(major(info.st_rdev)) + ":" +
                     std::to_string(minor(info.st_rdev)));
  const RunResult listed = r.run();
  EXPECT_EQ(listed.status, 0);
  const std::vector<std::string> lines = linesOf(listed.out);
  ASSERT_EQ(lines.size(), 5u) << listed.out;
  EXPECT_EQ(lines[0],
            "/dev/ttyS0, serial8250, 16550A UART, the system console (never opened), COM1");
  EXPECT_EQ(lines[1],
            "COM1: /dev/ttyS0 (TAVO_COM1 unset): /dev/ttyS0, serial8250, 16550A UART, "
            "the system console (never opened)");

  // The watch is set before the run, as inotify reports only what happens after it is added. With
  // IN_NONBLOCK the read below returns at once with an error when there was no event; otherwise a
  // passing test would hang.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch, slave.c_str(), IN_OPEN), 0) << std::strerror(errno);
  r.dir.write("ROM27.bin", patternedImage(2048));
  r.env["TAVO_COM1"] = slave + ",dsr=dtr";
  const RunResult run = runTavo(TAVO_BINARY, r.dir, {"ROM27", "/27256", "/1"}, r.env);
  // The kernel writes inotify_event records into this buffer, so it has their alignment.
  alignas(inotify_event) char events[4096];
  const ssize_t opened = ::read(watch, events, sizeof events);
  ::close(watch);
  ::close(master);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("tavo: " + slave + ": the system console, refused\n"), std::string::npos)
      << run.err;
  // A negative result means that no open was queued. One open would give at least one record, and
  // so a positive count.
  EXPECT_LT(opened, 0) << "the console was opened";
}

// --ports --json: one element for each line with the facts of the text and
// the identity wiring; with a FILE the text stays on standard output.
TEST(Ports, TheJsonHasTheLinesFactsAndTheIdentityWiring) {
  PortsRun r;
  for (const auto& usb : {kFtdi, kCp210x, kCh341, kAcm}) r.machine.usb(usb);
  r.machine.uart8250OnSerialBase("ttyS0", "4");
  r.machine.uart8250("ttyS1", "0");
  // Only ttyUSB0 gets a device number. It is the key to the udev record c188:0 written next, so
  // this line alone can take its ID_PATH from udev.
  r.machine.file("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0/dev",
                 "188:0");
  // The suffix "-from-udev" shows the source: the path built from sysfs would end at 1:1.0, so the
  // expected value proves that the udev record goes first.
  r.machine.file("/run/udev/data/c188:0", "E:ID_PATH=pci-0000:00:14.0-usb-0:1:1.0-from-udev");
  r.machine.process("4242", "minicom", "/dev/ttyUSB1");
  // Upper-case hex digits against the adapter's 10c4:ea60: vendor and product match whatever the
  // case.
  r.env["TAVO_COM1"] = "usb:10C4:EA60,dsr=dtr";
  r.env["TAVO_COM2"] = "/dev/serial/by-id/" + kFtdi.byId;
  r.env["TAVO_COM3"] = "";
  r.env["TAVO_COM4"] = "sim:";
  const RunResult json = runTavo(TAVO_BINARY, r.dir, {"--ports", "--json"}, r.env);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const std::optional<Json> parsed = Json::parse(json.out);
  ASSERT_TRUE(parsed && parsed->kind == Json::Kind::Array) << json.out;
  // An empty string stands for a value that is absent, since text() below turns anything but a
  // JSON string into "". The kind of "usb" is checked on its own for that reason.
  struct Expected {
    std::string node, stable, driver, vendor, serial, identity, idPath;
    std::vector<std::string> holders, coms;
    bool noUart = false;
  };
  // In order of node name, and the checks below count on it: index 1 is ttyS0, the only line with
  // a UART name, and index 4 is ttyUSB1. Unlike in the text, ttyS1 has an element of its own,
  // marked noUart.
  const Expected expected[] = {
      {"/dev/ttyACM0",
       "/dev/serial/by-id/" + kAcm.byId,
       "cdc_acm",
       "2341",
       "7563",
       "usb:2341:0043:7563",
       "pci-0000:00:14.0-usb-0:4:1.0",
       {},
       {}},
      {"/dev/ttyS0", "", "serial8250", "", "", "", "", {}, {}},
      {"/dev/ttyS1", "", "serial8250", "", "", "", "", {}, {}, true},
      {"/dev/ttyUSB0",
       "/dev/serial/by-id/" + kFtdi.byId,
       "ftdi_sio",
       "0403",
       "A1B2C3",
       "usb:0403:6001:A1B2C3",
       "pci-0000:00:14.0-usb-0:1:1.0-from-udev",
       {},
       {"COM2"}},
      {"/dev/ttyUSB1",
       "/dev/serial/by-id/" + kCp210x.byId,
       "cp210x",
       "10c4",
       "0001",
       "usb:10c4:ea60:0001",
       "pci-0000:00:14.0-usb-0:2:1.0",
       {"minicom (pid 4242)"},
       {"COM1"}},
      {"/dev/ttyUSB2",
       "",
       "ch341",
       "1a86",
       "",
       "usb:1a86:7523",
       "pci-0000:00:14.0-usb-0:3:1.0",
       {},
       {}},
  };
  // The loop indexes the parsed array with the expected positions, so a different length has to
  // end the test first.
  ASSERT_EQ(parsed->array.size(), std::size(expected)) << json.out;
  const auto text = [](const Json& value) {
    return value.kind == Json::Kind::String ? value.string : std::string();
  };
  const auto strings = [](const Json& value) {
    std::vector<std::string> all;
    for (const Json& item : value.array) all.push_back(item.string);
    return all;
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const Json& line = (*parsed)[i];
    SCOPED_TRACE(e.node);
    EXPECT_EQ(text(line["node"]), e.node);
    EXPECT_EQ(text(line["stable"]), e.stable);
    EXPECT_EQ(text(line["driver"]), e.driver);
    EXPECT_EQ(line["noUart"].boolean, e.noUart);
    EXPECT_EQ(text(line["uart"]), i == 1 ? "16550A UART" : "");
    EXPECT_EQ(line["usb"].kind, e.vendor.empty() ? Json::Kind::Null : Json::Kind::Object);
    EXPECT_EQ(text(line["usb"]["vendorId"]), e.vendor);
    EXPECT_EQ(text(line["usb"]["serial"]), e.serial);
    EXPECT_EQ(text(line["usb"]["interface"]), e.vendor.empty() ? "" : "00");
    EXPECT_EQ(text(line["identity"]), e.identity);
    EXPECT_EQ(text(line["idPath"]), e.idPath);
    EXPECT_EQ(strings(line["holders"]), e.holders);
    EXPECT_EQ(strings(line["comPorts"]), e.coms);
  }
  EXPECT_EQ(text((*parsed)[4]["usb"]["product"]), "CP2102 USB to UART Bridge Controller");

  // To a file, beside the text; a file that cannot be written is status 1.
  const RunResult listed = r.run();
  // Nothing in the machine changes between the runs, so the text must equal that of a plain
  // --ports, and the file must equal, byte for byte, the JSON printed earlier.
  const RunResult both = runTavo(TAVO_BINARY, r.dir, {"--ports", "--json=ports.json"}, r.env);
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, listed.out);
  EXPECT_EQ(r.dir.readText("ports.json"), json.out);
  EXPECT_NE(listed.out.find("COM1: usb:10C4:EA60,dsr=dtr: /dev/ttyUSB1, cp210x, USB 10c4:ea60"),
            std::string::npos)
      << listed.out;
  // The file name comes as a separate argument here, after an "=" in the run above. Its directory
  // does not exist, which gives ENOENT.
  const RunResult refused =
      runTavo(TAVO_BINARY, r.dir, {"--ports", "--json", "no/such/dir.json"}, r.env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tavo: --json no/such/dir.json: " + std::string(std::strerror(ENOENT)) + "\n");
}

// A wiring by identity becomes the device line of the adapter it names: the
// download reaches that adapter's node (a pseudo-terminal behind the fake
// tree's node) as the simulator's line, the other adapter gets nothing.
TEST(Ports, ADownloadThroughAUsbIdentityReachesTheLineItNames) {
  FarEnd ftdi;
  FarEnd other;
  ASSERT_TRUE(ftdi.ok() && other.ok()) << "no pseudo-terminal: " << std::strerror(errno);
  const std::vector<std::string> args = {"ROM27", "/2716", "/2"};
  SimRun sim(2);
  sim.dir.write("ROM27.bin", patternedImage(2048));
  // The simulator's report supplies the bytes to expect, so the test holds no copy of the
  // protocol. The arguments and the image must be the same in both runs.
  const RunResult simulated = sim.run(args);
  ASSERT_EQ(simulated.status, 0) << simulated.err;
  const std::vector<uint8_t> line = fromHex(sim.report()["bytes"].string);

  struct Case {
    const char* wiring;
  };
  // The full identity, one without a serial number, and one with the serial number left empty and
  // interface 00 given. Each fits the first adapter alone, as the other has a different vendor.
  const Case cases[] = {
      {"usb:0403:6001:A1B2C3,dsr=dtr"}, {"usb:0403:6001,dsr=dtr"}, {"usb:0403:6001::00,dsr=dtr"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiring);
    PortsRun r;
    r.machine.usb(kFtdi);
    r.machine.usb(kCp210x);
    r.machine.nodeTo("/dev/ttyUSB0", ftdi.slave());
    r.machine.nodeTo("/dev/ttyUSB1", other.slave());
    // merge adds only keys that are not in the map yet, so TAVO_SYSROOT keeps its value. The
    // wiring under test is assigned afterwards and replaces whatever was set for COM2.
    r.env.merge(quietPorts(r.dir));
    r.env["TAVO_COM2"] = c.wiring;
    r.dir.write("ROM27.bin", patternedImage(2048));
    ftdi.startReading();
    other.startReading();
    const RunResult run = runTavo(TAVO_BINARY, r.dir, args, r.env);
    // Leaves time for bytes still on their way through the pseudo-terminal before the readers
    // stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ftdi.stopReading();
    other.stopReading();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Compared as a bool so that a mismatch prints the two sizes and not both byte lists.
    EXPECT_TRUE(ftdi.bytes() == line)
        << ftdi.bytes().size() << " bytes, not the simulator's " << line.size();
    EXPECT_TRUE(other.bytes().empty());
    EXPECT_EQ(r.dir.read("tavo.set").size(), 86u);
  }
}

// None or more than one adapter of the identity: the run ends as for a
// refused wiring (not connected, status 1, tavo.set untouched), and the note
// names each candidate as --ports shows it.
TEST(Ports, AUsbIdentityMatchingNoneOrTwoAdaptersIsRefusedNamingEach) {
  // The same vendor, product and name on another USB port, and no serial number on either: nothing
  // in the identity can tell the two apart, only the ID_PATH (3:1.0 against 5:1.0).
  FakeMachine::Usb twin = kCh341;
  twin.port = "1-5";
  twin.tty = "ttyUSB3";
  // A run opens a node below TAVO_SYSROOT, and names it so.
  const auto candidates = [](const std::string& root, bool withFtdi) {
    const std::string ch341 =
        ", ch341, USB 1a86:7523 \"USB Serial\", no identity of its own "
        "(another line looks the same), ID_PATH pci-0000:00:14.0-usb-0:";
    std::string text =
        root + "/dev/ttyUSB2" + ch341 + "3:1.0; " + root + "/dev/ttyUSB3" + ch341 + "5:1.0";
    if (!withFtdi) return text;
    return "/dev/serial/by-id/" + kFtdi.byId + " -> " + root +
           "/dev/ttyUSB0, ftdi_sio, USB 0403:6001 \"FTDI\" \"FT232R USB UART\" serial "
           "\"A1B2C3\", identity usb:0403:6001:A1B2C3, ID_PATH pci-0000:00:14.0-usb-0:1:1.0; " +
           text;
  };
  struct Case {
    std::string wiring;
    std::string note;  // before the candidates
    bool withFtdi;
  };
  // The first wiring fits both CH341 lines. The second differs from A1B2C3 only in the case of its
  // letters, and must match nothing: serial numbers are compared exactly, unlike the hex digits of
  // vendor and product.
  const Case cases[] = {
      {"usb:1a86:7523,dsr=dtr",
       "tavo: \"usb:1a86:7523\": 2 USB serial lines match (add SERIAL or INTERFACE to pick one): ",
       false},
      {"usb:0403:6001:a1b2c3,dsr=dtr",
       "tavo: \"usb:0403:6001:a1b2c3\": no USB serial line of this machine matches; present: ",
       true},
  };
  FarEnd far;
  ASSERT_TRUE(far.ok()) << "no pseudo-terminal: " << std::strerror(errno);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiring);
    PortsRun r;
    for (const auto& usb : {kFtdi, kCh341, twin}) r.machine.usb(usb);
    // All three nodes lead to the one pseudo-terminal, so a byte sent to any of the adapters would
    // show up in far.
    for (const char* node : {"/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB3"}) {
      r.machine.nodeTo(node, far.slave());
    }
    r.env.merge(quietPorts(r.dir));
    r.env["TAVO_COM2"] = c.wiring;
    r.dir.write("ROM27.bin", patternedImage(2048));
    // The settings file exists before the run, so the last check can tell that the refused run did
    // not rewrite it.
    r.dir.write("tavo.set", rom27Settings());
    far.startReading();
    const RunResult run = runTavo(TAVO_BINARY, r.dir, {"ROM27", "/2716", "/2"}, r.env);
    far.stopReading();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(screenRows(run.out).at(0),
              decodeUtf8("Error: emulator not connected to defined serial port"));
    // The newline directly after the candidates makes sure that the note ends there and names no
    // further line.
    EXPECT_NE(run.err.find(c.note + candidates(r.root.string(), c.withFtdi) + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(far.bytes().empty());
    EXPECT_TRUE(r.dir.read("tavo.set") == rom27Settings());
  }
}

}  // namespace
}  // namespace tavo::testing
