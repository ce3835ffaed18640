#include "port/pc_ports.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "fake_device.h"
#include "port/pace/clock.h"
#include "port/sim_device.h"
#include "port/system/serial_lines.h"

namespace tavo {
namespace {

using Calls = std::vector<std::string>;

struct FourFakes {
  FakeDevice* devices[4] = {};
  std::unique_ptr<PcPorts> ports;

  explicit FourFakes(std::function<int()> pendingSignal = {}) {
    std::unique_ptr<SerialDevice> owned[4];
    for (int i = 0; i < 4; ++i) {
      auto device = std::make_unique<FakeDevice>();
      // The pointer is taken before the move, which leaves `device` null. It stays valid while
      // `ports` lives.
      devices[i] = device.get();
      owned[i] = std::move(device);
    }
    ports = std::make_unique<PcPorts>(std::move(owned[0]), std::move(owned[1]), std::move(owned[2]),
                                      std::move(owned[3]), std::move(pendingSignal));
  }
};

TEST(PcPorts, EachComBaseReachesItsOwnUart) {
  FourFakes f;
  const uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  for (int com = 0; com < 4; ++com) {
    f.ports->out(bases[com] + 4, 0x03);                              // MCR
    // Each UART gets its own value, 0xA0 to 0xA3. The scratch register only stores it, so the
    // device's log below holds nothing but the MCR change.
    f.ports->out(bases[com] + 7, static_cast<uint8_t>(0xA0 + com));  // scratch
  }
  // Reading starts once all four are written: if two bases shared a UART, the later value would
  // show at both.
  for (int com = 0; com < 4; ++com) {
    EXPECT_EQ(f.devices[com]->calls, Calls{"lines 1 1"}) << "COM" << com + 1;
    EXPECT_EQ(f.ports->in(bases[com] + 7), 0xA0 + com) << "COM" << com + 1;
    EXPECT_EQ(f.ports->device(com + 1), f.devices[com]);
  }
}

TEST(PcPorts, OtherAddressesAreAnEmptyBus) {
  FourFakes f;
  // Next to the UARTs, the port fields themselves, and far away.
  const uint16_t addresses[] = {0x3F7, 0x400, 0x3F0, 0x2F0, 0x3E0,  0x2E0,
                                0x2F7, 0x3F4, 0x000, 0x0F8, 0xFFFF, 0x13F8};
  // 0x3F7 and 0x400 lie just outside COM1's 0x3F8 to 0x3FF. 0x13F8 and 0x0F8 match COM1 in their
  // low bits alone, so they catch a decoder that compares less than the full address.
  for (uint16_t address : addresses) {
    EXPECT_EQ(f.ports->in(address), 0xFF) << std::hex << address;
    f.ports->out(address, 0x03);
  }
  for (FakeDevice* device : f.devices) {
    EXPECT_TRUE(device->calls.empty());
    EXPECT_TRUE(device->writes.empty());
    EXPECT_EQ(device->readyPolls, 0);
  }
}

TEST(PcPorts, APortWithoutDeviceReadsTheEmptyBus) {
  auto device = std::make_unique<FakeDevice>();
  PcPorts ports(nullptr, std::move(device), nullptr, nullptr);
  EXPECT_EQ(ports.in(0x3FE), 0xFF);  // an MSR of 0xFF even shows DSR: what an empty bus does
  EXPECT_EQ(ports.in(0x3FD), 0xFF);
  // COM2 has a device and nothing sent, so its LSR shows THRE and TEMT: the 0xFF above comes from
  // the missing device, not from the register.
  EXPECT_EQ(ports.in(0x2FD), 0x60);
  EXPECT_EQ(ports.device(1), nullptr);
  EXPECT_EQ(ports.status(), PortStatus::Ok);
}

TEST(PcPorts, StatusIsTheWorstOfTheDevices) {
  FourFakes f;
  EXPECT_EQ(f.ports->status(), PortStatus::Ok);
  // One lost line among three good ones decides the result, and the change shows although the
  // status was already asked for once.
  f.devices[2]->state = PortStatus::LineLost;
  EXPECT_EQ(f.ports->status(), PortStatus::LineLost);
}

TEST(PcPorts, HandOverDrainAndFinishReachEveryDeviceOnce) {
  FourFakes f;
  f.ports->handOver();
  f.ports->drain();
  f.ports->finish();
  f.ports->finish();
  f.ports->handOver();
  // Five calls leave three entries: after the first finish, neither a second finish nor a
  // hand-over reaches a device.
  for (FakeDevice* device : f.devices) {
    EXPECT_EQ(device->calls, (Calls{"hand over", "drain", "finish drain"}));
  }
}

TEST(PcPorts, DestructorFinishesTheLines) {
  // The log lives outside the block because the fake, with its own list of calls, is gone once
  // `ports` is destroyed.
  Calls log;
  {
    auto device = std::make_unique<FakeDevice>();
    device->alsoTo = &log;
    PcPorts ports(std::move(device), nullptr, nullptr, nullptr);
    ports.out(0x3F8, 0x41);
  }
  EXPECT_EQ(log, (Calls{"tx 41", "finish drain"}));
}

TEST(PcPorts, APendingSignalStopsTheLine) {
  int signal = 0;
  FourFakes f([&signal] { return signal; });
  FakeDevice& com1 = *f.devices[0];
  // A device that is not ready would keep THRE low, and a program polling for it would never leave
  // its loop.
  com1.ready = false;
  f.ports->out(0x3F8, 0x41);
  signal = 2;
  EXPECT_EQ(f.ports->status(), PortStatus::Interrupted);
  EXPECT_EQ(f.ports->in(0x3FD), 0x60);  // THRE and TEMT, so that a poll ends
  EXPECT_EQ(com1.readyPolls, 0);
  f.ports->out(0x3F8, 0x42);  // dropped
  f.ports->out(0x3FC, 0x00);  // other registers still work
  f.ports->handOver();
  f.ports->drain();
  f.ports->finish();
  // 0x42 never arrives, the hand-over and the drain are skipped, and finish discards instead of
  // draining, so that stopping does not wait for a line that takes nothing.
  EXPECT_EQ(com1.calls, (Calls{"tx 41", "lines 0 0", "finish discard"}));
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavo-port-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PcPorts, EachPortIsWiredAsItsValueSays) {
  TempDir dir;
  const std::string report = dir.path() + "/com1.json";
  // COM4 empty (unset): the usual name, and never touched here.
  const WiringValues wiring = {"sim:" + report, "/nonexistent/tavo-tty", "sim:", ""};
  auto ports = PcPorts::fromWiring(wiring, {});

  EXPECT_EQ(ports->device(1)->name(), "sim:" + report);
  EXPECT_EQ(ports->device(2)->name(), "/nonexistent/tavo-tty");
  EXPECT_EQ(ports->device(3)->name(), "sim:");
  EXPECT_EQ(ports->device(4)->name(), "/dev/ttyS3");

  ports->out(0x3FC, 0x03);
  EXPECT_EQ(ports->in(0x3FE) & 0x20, 0x20);  // the simulator answers with DSR
  ports->finish();
  std::ifstream file(report);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\"dsr_samples\": [true]"), std::string::npos) << text.str();
}

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Two simulators wired, a run on COM1 only: the other port's report, left by
// an earlier run there, stays as it was, whatever the run did on COM1 and
// however it ended.
TEST(PcPorts, ARunWritesOnlyTheReportOfThePortItUsed) {
  const std::string earlier = "{\n  \"baud\": 115200\n}\n an earlier run's report on COM2\n";
  struct Case {
    const char* what;
    bool sends;      // a command pair, or only the probe of DSR
    bool drainsAll;  // the run's drain reaches every line
    bool interrupted;
  };
  const Case cases[] = {
      {"a probe alone", false, false, false},
      {"a command", true, true, false},
      {"a command, then Ctrl-C", true, true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string one = dir.path() + "/one.json";
    const std::string two = dir.path() + "/two.json";
    std::ofstream(two, std::ios::binary) << earlier;
    int signal = 0;
    {
      PcPorts ports(PcPorts::deviceFor("sim:" + one), PcPorts::deviceFor("sim:" + two), nullptr,
                    nullptr, [&signal] { return signal; });
      ports.out(0x3FC, 0x03);
      EXPECT_EQ(ports.in(0x3FE) & 0x20, 0x20) << c.what;
      if (c.sends) {
        for (uint8_t byte : {0x01, 0xFE}) {
          while ((ports.in(0x3FD) & 0x20) == 0) {
          }
          ports.out(0x3F8, byte);
        }
      }
      if (c.drainsAll) ports.drain();
      if (c.interrupted) signal = 2;
      ports.finish();
    }
    EXPECT_NE(fileText(one).find("\"dsr_samples\": [true]"), std::string::npos) << c.what;
    EXPECT_EQ(fileText(two), earlier) << c.what;
  }
}

// A port wired to the simulator and never used writes no report at all.
TEST(PcPorts, AnUnusedSimulatorLeavesNoReport) {
  TempDir dir;
  const std::string path = dir.path() + "/never.json";
  { PcPorts ports(nullptr, nullptr, PcPorts::deviceFor("sim:" + path), nullptr); }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PcPorts, DeviceForWiring) {
  // The temporary device lives until the end of the full expression, long enough for the cast and
  // the comparison.
  EXPECT_NE(dynamic_cast<SimDevice*>(PcPorts::deviceFor("sim:/tmp/x.json").get()), nullptr);
  EXPECT_EQ(dynamic_cast<SimDevice*>(PcPorts::deviceFor("/dev/ttyUSB0").get()), nullptr);
  EXPECT_EQ(PcPorts::deviceFor("/dev/serial/by-id/usb-x")->name(), "/dev/serial/by-id/usb-x");
  auto jumpered = PcPorts::deviceFor("/dev/pts/7,dsr=dtr");
  EXPECT_NE(dynamic_cast<DsrFromDtr*>(jumpered.get()), nullptr);
  EXPECT_EQ(jumpered->name(), "/dev/pts/7");
  auto simulated = PcPorts::deviceFor("sim:,dsr=dtr");
  ASSERT_NE(dynamic_cast<DsrFromDtr*>(simulated.get()), nullptr);
  // The suffix wraps whichever device the rest of the string names, here the simulator, and
  // `inner()` gives access to it.
  EXPECT_NE(dynamic_cast<SimDevice*>(&dynamic_cast<DsrFromDtr&>(*simulated).inner()), nullptr);
}

// What a watch asks of each line between loads, through a DSR taken from
// DTR as well. Nothing here opens a device or connects.
TEST(PcPorts, EachLineSaysWhatAWatchKeepsAndWatches) {
  struct Case {
    const char* wiring;
    bool keeps;
    const char* localPath;
  };
  const Case cases[] = {
      {"sim:", true, ""},
      {"sim:/tmp/x.json,dsr=dtr", true, ""},
      {"/dev/ttyUSB0", false, "/dev/ttyUSB0"},
      {"/dev/pts/7,dsr=dtr", false, "/dev/pts/7"},
      {"relative/tty", false, ""},
      {"tcp://127.0.0.1:9", false, ""},
      {"rfc2217://[::1]:9,dsr=dtr", false, ""},
      {"/dev/pts/7,dsr=on", false, "/dev/pts/7,dsr=on"},  // refused: no emulator there
      {"sim:x,dsr=on", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiring);
    const auto device = PcPorts::deviceFor(c.wiring, [](const std::string&) {});
    EXPECT_EQ(device->keepsStateAcrossLoads(), c.keeps);
    EXPECT_EQ(device->localPath(), c.localPath);
    EXPECT_FALSE(device->endedMeanwhile());  // never opened: nothing ended
  }
}

TEST(PcPorts, AWiringWithAnUnknownSuffixIsAPortWithoutEmulator) {
  std::vector<std::string> notes;
  PcPorts ports(nullptr,
                PcPorts::deviceFor("/dev/pts/7,dsr=on",
                                   [&notes](const std::string& line) { notes.push_back(line); }),
                nullptr, nullptr);
  EXPECT_TRUE(notes.empty());  // nothing until the run uses the port
  ports.out(0x2FC, 0x03);
  ports.in(0x2FE);
  EXPECT_EQ(ports.in(0x2FE) & 0x20, 0);
  ports.out(0x2FC, 0x00);
  // Five register accesses give one note, and DSR stays low although DTR and RTS were raised.
  EXPECT_EQ(notes, std::vector<std::string>{"\"/dev/pts/7,dsr=on\": unknown wiring suffix "
                                            "\",dsr=on\" (known: \",dsr=dtr\")"});
  EXPECT_EQ(ports.status(), PortStatus::Ok);
}

TEST(PcPorts, WithoutADsrWireDsrFollowsDtr) {
  auto fake = std::make_unique<FakeDevice>();
  FakeDevice& inner = *fake;
  inner.dsrLine = false;  // what the line itself would say
  PcPorts ports(std::make_unique<DsrFromDtr>(std::move(fake)), nullptr, nullptr, nullptr);
  EXPECT_EQ(ports.in(0x3FE) & 0x20, 0);
  ports.out(0x3FC, 0x01);  // DTR alone
  EXPECT_EQ(ports.in(0x3FE) & 0x20, 0x20);
  // DTR falls while RTS rises, so DSR going low shows that it follows DTR alone.
  ports.out(0x3FC, 0x02);  // RTS alone
  EXPECT_EQ(ports.in(0x3FE) & 0x20, 0);
  ports.out(0x3FC, 0x03);
  EXPECT_EQ(ports.in(0x3FE) & 0x20, 0x20);
  // A line that failed answers no more.
  inner.state = PortStatus::LineLost;
  // DTR is still raised from the last write, so only the lost line can have brought DSR down.
  EXPECT_EQ(ports.in(0x3FE) & 0x20, 0);
  // Everything else reaches the device.
  EXPECT_EQ(inner.calls, (Calls{"lines 1 0", "lines 0 1", "lines 1 1"}));
}

// The link's probe, line set-up and /F on COM2, through the ports into the
// simulator on virtual time.
TEST(PcPorts, ProbeSetUpAndCommandReachTheSimulator) {
  auto clock = std::make_shared<ManualClock>();
  SimDevice::Options options;
  options.clock = clock;
  auto sim = std::make_unique<SimDevice>(options);
  SimDevice& device = *sim;
  PcPorts ports(nullptr, std::move(sim), nullptr, nullptr);

  ports.out(0x2FC, 0x03);
  clock->advanceMicroseconds(65'536);
  // Both MSR reads take a sample, hence the two entries in "dsr_samples"; the value of the second
  // is the one checked.
  ports.in(0x2FE);
  const uint8_t msr = ports.in(0x2FE);
  ports.out(0x2FC, 0x00);
  EXPECT_EQ(msr & 0x20, 0x20);
  // The order matters: 0x83 sets the divisor latch bit, so offsets 0 and 1 take the divisor
  // 0x0001, which is 115,200 baud. 0x03 then clears the bit and leaves 8N1. Without the latch, the
  // 0x01 at offset 0 would go out as a data byte.
  for (auto [offset, value] :
       {std::pair{3, 0x83}, {0, 0x01}, {1, 0x00}, {3, 0x03}, {1, 0x00}, {2, 0xC7}}) {
    ports.out(static_cast<uint16_t>(0x2F8 + offset), static_cast<uint8_t>(value));
  }
  for (uint8_t byte : {0x08, 0xF7}) {
    while ((ports.in(0x2FD) & 0x20) == 0) {
    }
    ports.out(0x2F8, byte);
  }
  ports.finish();

  const std::string report = device.reportJson();
  // The ",\n" at the end of each pattern pins the whole value, so 174 cannot match 1740. That
  // figure is two bytes of ten bits at 115,200 baud, 173.6 us rounded. The data bytes appear under
  // "bytes" and not under "writes", whose [0,1] is the divisor.
  for (const char* line : {
           "\"baud\": 115200,\n",
           "\"format\": \"8N1\",\n",
           "\"fifo\": true,\n",
           "\"writes\": [[4,3],[4,0],[3,131],[0,1],[1,0],[3,3],[1,0],[2,199]],\n",
           "\"dsr_samples\": [true,true],\n",
           "\"bytes\": \"08f7\",\n",
           "\"gaps\": [],\n",
           "\"line_us\": 174,\n",
           "\"events\": [{\"index\":0,\"kind\":\"pair\",\"code\":8}],\n",
           "\"errors\": [],\n",
           "\"target\": \"running\",\n",
       }) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report.substr(0, 600);
  }
  EXPECT_EQ(ports.status(), PortStatus::Ok);
}

// A usb: wiring becomes the device line of the one line that matches, its
// suffixes applied as to that device; with none, two or no list at all it
// is a port where no emulator answers, with the note saying why, whatever
// the suffix says of DSR. Nothing here opens a device.
TEST(PcPorts, AUsbWiringIsTheDeviceLineItResolvesTo) {
  int listed = 0;
  const SerialLineSource source = [&listed] {
    ++listed;
    std::vector<SerialLineFacts> lines(3);
    const char* nodes[] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0"};
    for (size_t i = 0; i < lines.size(); ++i) lines[i].node = nodes[i];
    lines[0].usb = UsbIdentity{0x0403, 0x6001, "A1", 0, "FTDI", "FT232R"};
    lines[1].usb = UsbIdentity{0x0403, 0x6001, "B2", 0, "FTDI", "FT232R"};
    return lines;
  };
  struct Case {
    const char* wiring;
    SerialLineSource source;
    const char* localPath;  // the resolved device; empty: refused
    bool jumpered;
    const char* note;  // the refusal begins so
  };
  const Case cases[] = {
      {"usb:0403:6001:B2", source, "/dev/ttyUSB1", false, ""},
      {"usb:0403:6001:a1,dsr=dtr", source, "", false,
       "\"usb:0403:6001:a1\": no USB serial line of this machine matches; present: "},
      {"usb:0403:6001:A1,dsr=dtr", source, "/dev/ttyUSB0", true, ""},
      {"usb:0403:6001,dsr=dtr", source, "", false, "\"usb:0403:6001\": 2 USB serial lines match"},
      {"usb:0403:6001:A1",
       {},
       "",
       false,
       "\"usb:0403:6001:A1\": this build cannot list the machine's serial lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wiring);
    std::vector<std::string> notes;
    const auto device = PcPorts::deviceFor(
        c.wiring, [&notes](const std::string& line) { notes.push_back(line); }, {}, c.source);
    EXPECT_EQ(device->localPath(), c.localPath);
    EXPECT_EQ(dynamic_cast<DsrFromDtr*>(device.get()) != nullptr, c.jumpered);
    if (std::string(c.localPath).empty()) {
      EXPECT_FALSE(device->present());
      EXPECT_FALSE(device->dsr());  // also where the suffix says DSR follows DTR
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].rfind(c.note, 0), 0u) << notes[0];
    } else {
      EXPECT_EQ(device->name(), c.localPath);
      EXPECT_TRUE(notes.empty());
    }
  }
  // Each wiring of the four asks for the lines once, when the ports are wired.
  listed = 0;
  const auto ports = PcPorts::fromWiring(
      {"usb:0403:6001:A1", "sim:", "usb:0403:6001:B2", "sim:"}, {}, [](const std::string&) {},
      source);
  EXPECT_EQ(listed, 2);
  EXPECT_EQ(ports->device(1)->localPath(), "/dev/ttyUSB0");
  EXPECT_EQ(ports->device(3)->localPath(), "/dev/ttyUSB1");
}

}  // namespace
}  // namespace tavo
