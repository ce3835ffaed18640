#include "host/name_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo {
namespace {

// What DOS and Windows take for a device, and what they do not; the same
// table on every build.
TEST(NameRules, DeviceNamesWithAnyExtensionInAnyCase) {
  struct Case {
    const char* name;
    bool device;
  };
  const Case cases[] = {
      {"CON", true},
      {"con", true},
      {"PRN", true},
      {"AUX", true},
      {"NUL", true},
      {"Nul.bin", true},
      {"COM1", true},
      {"com1", true},
      {"COM1.txt", true},
      {"COM9.bin", true},
      {"LPT1", true},
      {"lpt9.BIN", true},
      {"aux.tar.gz", true},
      {"CON .bin", true},  // spaces before the dot are dropped
      {"COM1:", true},
      {"roms\\CON.bin", true},
      {"roms/nul.bin", true},
      {"C:CON", true},
      {"C:\\roms\\com3.bin", true},
      {"\\\\server\\share\\lpt2", true},
      {"COM\xC2\xB9.bin", true},  // COM and a superscript one
      {"LPT\xC2\xB3", true},
      {"COM0", false},
      {"COM10", false},
      {"LPT0.bin", false},
      {"COM", false},
      {"LPT", false},
      {"CONSOLE.bin", false},
      {"CON1", false},
      {"ACON", false},
      {"con\\rom.bin", false},  // a directory of that name is no device
      {"rom.con", false},
      {"ROM27.bin", false},
      {"COMA.bin", false},
      {"COM\xC2\xB4", false},
      {"", false},
      {".bin", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDeviceName(c.name), c.device) << '"' << c.name << '"';
  }
}

// A name is taken as written: one that ends a component in a dot or a
// space is not the name without it.
TEST(NameRules, ComponentsEndingInADotOrASpace) {
  struct Case {
    const char* name;
    bool ends;
  };
  const Case cases[] = {
      {"ROM.", true},
      {"ROM..", true},
      {"rom.bin.", true},
      {"ROMS.\\rom.bin", true},
      {"roms/rom. /x.bin", true},
      {"ROM ", true},
      {"...", true},
      {"ROM", false},
      {"rom.bin", false},
      {".\\rom.bin", false},
      {"..\\rom.bin", false},
      {"../roms/./rom.bin", false},
      {".bin", false},
      {"", false},
      {"roms\\", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endsAComponentInDotOrSpace(c.name), c.ends) << '"' << c.name << '"';
  }
}

TEST(NameRules, TheExactNameFirstThenOneThatDiffersOnlyInCase) {
  const std::vector<std::string> names = {"ROM27.BIN", "rom27.bin", "Rom27.Bin", "other"};
  EXPECT_EQ(matchDosName("rom27.bin", names), "rom27.bin");
  EXPECT_EQ(matchDosName("ROM27.bin", names), "ROM27.BIN");  // the first in sorted order
  EXPECT_EQ(matchDosName("ROM.", {"ROM", "rom"}), std::nullopt);
  EXPECT_EQ(matchDosName("rom.", {"ROM."}), "ROM.");
}

}  // namespace
}  // namespace tavo
