/*
 * Checks how parseWiring turns one command line value into a Wiring, or into a refusal text. The
 * start of the value picks the kind: a simulator, one of two network forms, or otherwise a device
 * path. Suffixes are then split off at single commas, and network addresses are also split into
 * host and port. On success the refusal stays empty; on failure it quotes the value as typed.
 */
#include "port/wiring.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

// The path is what is left once the prefix and the suffixes are gone and doubled commas are made
// single. For network kinds it is the address as typed, brackets included.
struct Accepted {
  const char* value;
  WiringKind kind;
  const char* path;
  bool dsrFollowsDtr;
};

TEST(Wiring, ValuesThatAreTaken) {
  // Commas are read in pairs from the left, and one left single starts a suffix. In
  // "/tmp/a,,b,dsr=dtr" the pair becomes one comma of the path and the next comma opens the
  // suffix; "/tmp/,,,,x" holds two pairs and so keeps two commas. Giving the same suffix twice
  // changes nothing, and an empty path is accepted after "sim:".
  const Accepted cases[] = {
      {"/dev/ttyUSB0", WiringKind::Device, "/dev/ttyUSB0", false},
      {"/dev/serial/by-id/usb-FTDI_A5-if00-port0", WiringKind::Device,
       "/dev/serial/by-id/usb-FTDI_A5-if00-port0", false},
      {"/dev/pts/3,dsr=dtr", WiringKind::Device, "/dev/pts/3", true},
      {"/dev/ttyUSB0,dsr=dtr,dsr=dtr", WiringKind::Device, "/dev/ttyUSB0", true},
      {"relative/tty", WiringKind::Device, "relative/tty", false},
      // A doubled comma belongs to the path.
      {"/tmp/a,,b", WiringKind::Device, "/tmp/a,b", false},
      {"/tmp/a,,b,dsr=dtr", WiringKind::Device, "/tmp/a,b", true},
      {"/tmp/,,,,x", WiringKind::Device, "/tmp/,,x", false},
      {"sim:", WiringKind::Simulator, "", false},
      {"sim:/tmp/report.json", WiringKind::Simulator, "/tmp/report.json", false},
      {"sim:r.json,dsr=dtr", WiringKind::Simulator, "r.json", true},
      {"sim:,dsr=dtr", WiringKind::Simulator, "", true},
      // Only a leading "sim:" names the simulator.
      {"./sim:x", WiringKind::Device, "./sim:x", false},
      {"SIM:x", WiringKind::Device, "SIM:x", false},
      {"rfc2217://bench:2217", WiringKind::Rfc2217, "bench:2217", false},
      {"rfc2217://10.0.0.7:7000,dsr=dtr", WiringKind::Rfc2217, "10.0.0.7:7000", true},
      {"tcp://[::1]:4001", WiringKind::RawTcp, "[::1]:4001", false},
      {"tcp://[fe80::1%eth0]:65535,dsr=dtr", WiringKind::RawTcp, "[fe80::1%eth0]:65535", true},
  };
  for (const Accepted& c : cases) {
    Wiring wiring;
    std::string refusal;
    ASSERT_TRUE(parseWiring(c.value, wiring, refusal)) << c.value << ": " << refusal;
    EXPECT_EQ(wiring.kind, c.kind) << c.value;
    EXPECT_EQ(wiring.path, c.path) << c.value;
    EXPECT_EQ(wiring.options.dsrFollowsDtr, c.dsrFollowsDtr) << c.value;
    EXPECT_TRUE(refusal.empty()) << c.value;
  }
}

// Brackets keep the colons of an IPv6 address apart from the one before the port, and are not part
// of the host. The port stays text: "[::1]:4001" gives "::1" and "4001".
TEST(Wiring, NetworkLinesTakeTheHostWithoutBracketsAndThePort) {
  const struct {
    const char* value;
    const char* host;
    const char* port;
  } cases[] = {
      {"rfc2217://bench.lab:2217", "bench.lab", "2217"},
      {"tcp://127.0.0.1:1", "127.0.0.1", "1"},
      {"tcp://[::1]:4001", "::1", "4001"},
      {"rfc2217://[2001:db8::5]:7000,dsr=dtr", "2001:db8::5", "7000"},
  };
  for (const auto& c : cases) {
    Wiring wiring;
    std::string refusal;
    ASSERT_TRUE(parseWiring(c.value, wiring, refusal)) << c.value << ": " << refusal;
    EXPECT_EQ(wiring.host, c.host) << c.value;
    EXPECT_EQ(wiring.port, c.port) << c.value;
  }
}

TEST(Wiring, NetworkAddressesThatAreNotHostAndPortAreRefused) {
  // The port has to be a number from 1 to 65535 with nothing after it, so 0, 65536 and "22x" fail.
  // An IPv6 host without brackets is refused, because its last colon could belong to either part.
  // An empty host and a slash anywhere are refused too.
  const char* cases[] = {
      "rfc2217://",         "rfc2217://bench",        "rfc2217://bench:", "rfc2217://:2217",
      "tcp://::1:4001",     "tcp://[::1]4001",        "tcp://[::1:4001",  "tcp://[]:4001",
      "tcp://bench:0",      "tcp://bench:65536",      "tcp://bench:22x",  "tcp://bench:123456",
      "rfc2217://a/b:2217", "rfc2217://bench:2217/x",
  };
  for (const char* value : cases) {
    Wiring wiring;
    std::string refusal;
    EXPECT_FALSE(parseWiring(value, wiring, refusal)) << value;
    EXPECT_NE(refusal.find("is not HOST:PORT"), std::string::npos) << value << ": " << refusal;
    // rfind with position 0 can match only at the very start, so this checks that the refusal
    // opens with the quoted value.
    EXPECT_EQ(refusal.rfind(std::string("\"") + value + "\"", 0), 0u) << refusal;
  }
}

// The message names the suffix that failed and not the good ones before it: ",dsr=dtr,x" complains
// of ",x". Suffixes are matched by case, and a lone comma at the end is an unknown, empty suffix.
// A device needs a path, so ",dsr=dtr" alone is refused although "sim:,dsr=dtr" is taken.
TEST(Wiring, RefusalsNameWhatWasNotUnderstood) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyUSB0,dsr=rts",
       "\"/dev/ttyUSB0,dsr=rts\": unknown wiring suffix \",dsr=rts\" (known: \",dsr=dtr\")"},
      {"/dev/ttyUSB0,DSR=DTR",
       "\"/dev/ttyUSB0,DSR=DTR\": unknown wiring suffix \",DSR=DTR\" (known: \",dsr=dtr\")"},
      {"/dev/ttyUSB0,", "\"/dev/ttyUSB0,\": unknown wiring suffix \",\" (known: \",dsr=dtr\")"},
      {"/dev/ttyUSB0,dsr=dtr,x",
       "\"/dev/ttyUSB0,dsr=dtr,x\": unknown wiring suffix \",x\" (known: "
       "\",dsr=dtr\")"},
      {"sim:r.json,baud=9600",
       "\"sim:r.json,baud=9600\": unknown wiring suffix \",baud=9600\" (known: \",dsr=dtr\")"},
      {",dsr=dtr", "\",dsr=dtr\": no device path before the suffixes"},
  };
  for (const auto& [value, text] : cases) {
    Wiring wiring;
    // A marker value: the path must still hold it after a refusal, so a caller's Wiring does not
    // end up with the path of a refused value.
    wiring.path = "untouched";
    std::string refusal;
    EXPECT_FALSE(parseWiring(value, wiring, refusal)) << value;
    EXPECT_EQ(refusal, text);
    EXPECT_EQ(wiring.path, "untouched") << value;
  }
}

}  // namespace
}  // namespace tavo
