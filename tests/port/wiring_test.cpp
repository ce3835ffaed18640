/*
 * Feeds tables of wiring strings to parseWiring() and checks what comes out: the kind, the path or
 * network address or USB identity, and the dsr=dtr option, or else the exact reason for refusing.
 * Each case starts from a Wiring and a refusal string of its own, so the cases do not depend on
 * each other or on their order. Accepted USB identities also go through usbWiringText() and back
 * into parseWiring(), which ties the two functions to one syntax. Nothing here opens a device or a
 * connection; the input is text alone.
 */
#include "port/wiring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavo {
namespace {

struct Accepted {
  const char* value;
  WiringKind kind;
  // What is left once the scheme and the suffixes are off and doubled commas are single. A network
  // line keeps its HOST:PORT here, brackets included; a bare "sim:" leaves it empty.
  const char* path;
  bool dsrFollowsDtr;
};

// A single comma starts a suffix and a doubled one stands for a comma in the path. So
// "/tmp/a,,b,dsr=dtr" gives the path "/tmp/a,b" with the option set, and the four commas in
// "/tmp/,,,,x" read as two pairs, giving "/tmp/,,x". Repeating a suffix is harmless.
TEST(Wiring, ValuesThatAreTaken) {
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
    // ASSERT rather than EXPECT: after a refusal the fields checked below would mean nothing, so
    // the test ends at the first value that is not taken.
    ASSERT_TRUE(parseWiring(c.value, wiring, refusal)) << c.value << ": " << refusal;
    EXPECT_EQ(wiring.kind, c.kind) << c.value;
    EXPECT_EQ(wiring.path, c.path) << c.value;
    EXPECT_EQ(wiring.options.dsrFollowsDtr, c.dsrFollowsDtr) << c.value;
    EXPECT_TRUE(refusal.empty()) << c.value;
  }
}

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

// Both parts must be there, and the port must be all digits from 1 to 65535: 0 and 65536 are just
// outside. An IPv6 address without brackets is refused, as is a '/' in the host or after the port.
TEST(Wiring, NetworkAddressesThatAreNotHostAndPortAreRefused) {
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
    // rfind() with position 0 can match only at the start, so this holds when the refusal opens
    // with the quoted value.
    EXPECT_EQ(refusal.rfind(std::string("\"") + value + "\"", 0), 0u) << refusal;
  }
}

// Suffixes are matched by exact case, and the one named is the first not understood, with its
// comma: ",dsr=dtr,x" gets past the known suffix and reports ",x". A device needs a path before
// its suffixes, whereas "sim:,dsr=dtr" is taken.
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
    // A marker set beforehand, so that a refused value that still wrote to the path would show up.
    wiring.path = "untouched";
    std::string refusal;
    EXPECT_FALSE(parseWiring(value, wiring, refusal)) << value;
    EXPECT_EQ(refusal, text);
    EXPECT_EQ(wiring.path, "untouched") << value;
  }
}

// usb:VID:PID[:SERIAL][:INTERFACE]: hex in any case, SERIAL byte for byte
// with %XX for a byte the wiring would otherwise read as punctuation.
TEST(Wiring, UsbIdentitiesThatAreTaken) {
  struct Case {
    const char* value;
    uint16_t vendor;
    uint16_t product;
    // Holds the decoded bytes, so "ab%3Acd" is expected as "ab:cd". An empty field before an
    // INTERFACE, as in "usb:1a86:7523::1", means no serial number was asked for, which is nullopt
    // and not an empty string.
    std::optional<std::string> serial;
    std::optional<uint8_t> interfaceNumber;
    bool dsrFollowsDtr;
    const char* pasted;  // as usbWiringText() writes it back
  };
  // Different spellings end in one pasted form: hex in lower case, the interface padded to two
  // digits, and a comma, space, colon or percent sign in SERIAL as %XX. Both "a,,b" and "a%2cb"
  // read as "a,b" and are written back as "a%2cb".
  const Case cases[] = {
      {"usb:0403:6001", 0x0403, 0x6001, std::nullopt, std::nullopt, false, "usb:0403:6001"},
      {"usb:10C4:EA60", 0x10C4, 0xEA60, std::nullopt, std::nullopt, false, "usb:10c4:ea60"},
      {"usb:0403:6001:A1B2C3", 0x0403, 0x6001, "A1B2C3", std::nullopt, false,
       "usb:0403:6001:A1B2C3"},
      {"usb:0403:6010:FT4XYZ:01,dsr=dtr", 0x0403, 0x6010, "FT4XYZ", 0x01, true,
       "usb:0403:6010:FT4XYZ:01"},
      {"usb:1a86:7523::1", 0x1a86, 0x7523, std::nullopt, 0x01, false, "usb:1a86:7523::01"},
      {"usb:1a86:55d2::0A", 0x1a86, 0x55d2, std::nullopt, 0x0A, false, "usb:1a86:55d2::0a"},
      {"usb:0403:6001:ab%3Acd", 0x0403, 0x6001, "ab:cd", std::nullopt, false,
       "usb:0403:6001:ab%3acd"},
      {"usb:0403:6001:50%25", 0x0403, 0x6001, "50%", std::nullopt, false, "usb:0403:6001:50%25"},
      {"usb:0403:6001:a,,b", 0x0403, 0x6001, "a,b", std::nullopt, false, "usb:0403:6001:a%2cb"},
      {"usb:0403:6001:a%2cb", 0x0403, 0x6001, "a,b", std::nullopt, false, "usb:0403:6001:a%2cb"},
      {"usb:0403:6001:a b", 0x0403, 0x6001, "a b", std::nullopt, false, "usb:0403:6001:a%20b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Wiring wiring;
    std::string refusal;
    ASSERT_TRUE(parseWiring(c.value, wiring, refusal)) << refusal;
    EXPECT_EQ(wiring.kind, WiringKind::Usb);
    EXPECT_EQ(wiring.usb.vendorId, c.vendor);
    EXPECT_EQ(wiring.usb.productId, c.product);
    EXPECT_EQ(wiring.usb.serial, c.serial);
    EXPECT_EQ(wiring.usb.interfaceNumber, c.interfaceNumber);
    EXPECT_EQ(wiring.options.dsrFollowsDtr, c.dsrFollowsDtr);
    // Only the identity is passed in, so a ",dsr=dtr" on the input does not come back in the text.
    EXPECT_EQ(usbWiringText(wiring.usb), c.pasted);
    // What is pasted reads back as the same identity.
    Wiring again;
    ASSERT_TRUE(parseWiring(c.pasted, again, refusal)) << refusal;
    // Guards the escaping: a serial number "50%" written back without %25 would be refused on
    // reading, since its '%' has no two hex digits after it.
    EXPECT_EQ(again.usb, wiring.usb);
  }
}

// Suffixes come off before the identity is read, so "usb:,dsr=dtr" fails for the same reason as
// "usb:". VID and PID need exactly four digits, with no "0x" and no dropped leading zero. An empty
// SERIAL is refused only when no INTERFACE field follows it.
TEST(Wiring, MalformedUsbIdentitiesAreRefusedWithWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"usb:", "no VID and PID"},
      {"usb:,dsr=dtr", "no VID and PID"},
      {"usb::6001", "VID \"\" is not 4 hex digits"},
      {"usb:0403", "no PID after the VID"},
      {"usb:403:6001", "VID \"403\" is not 4 hex digits"},
      {"usb:0403:60011", "PID \"60011\" is not 4 hex digits"},
      {"usb:04g3:6001", "VID \"04g3\" is not 4 hex digits"},
      {"usb:0x03:6001", "VID \"0x03\" is not 4 hex digits"},
      {"usb:0403:6001:", "an empty SERIAL with no INTERFACE after it"},
      {"usb:0403:6001:A:1:2", "more than four fields"},
      {"usb:0403:6001:A:", "INTERFACE \"\" is not an interface number in hex (00 to ff)"},
      {"usb:0403:6001:A:100", "INTERFACE \"100\" is not an interface number in hex (00 to ff)"},
      {"usb:0403:6001:A:z", "INTERFACE \"z\" is not an interface number in hex (00 to ff)"},
      {"usb:0403:6001:a%3", "SERIAL \"a%3\": a '%' not followed by two hex digits"},
      {"usb:0403:6001:a%zz", "SERIAL \"a%zz\": a '%' not followed by two hex digits"},
  };
  for (const auto& [value, why] : cases) {
    SCOPED_TRACE(value);
    Wiring wiring;
    wiring.path = "untouched";
    std::string refusal;
    EXPECT_FALSE(parseWiring(value, wiring, refusal));
    // The whole message is compared: the quoted value, the reason, then a syntax reminder that is
    // the same for every case. A change to that reminder in the parser has to be made here too.
    std::string expected = "\"";
    expected += value;
    expected += "\": ";
    expected += why;
    expected +=
        " (usb:VID:PID[:SERIAL][:INTERFACE]: VID and PID 4 hex digits each, INTERFACE the "
        "interface number in hex, %3A for a ':' in SERIAL and %25 for a '%')";
    EXPECT_EQ(refusal, expected);
    EXPECT_EQ(wiring.path, "untouched");
  }
}

}  // namespace
}  // namespace tavo
