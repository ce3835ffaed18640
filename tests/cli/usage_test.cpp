/*
 * Holds the answers to a lone request for usage or version to their contract: which command tails
 * count as such a request, and what the two texts must contain. The tests share no state. A
 * reworded usage text passes as long as it still names each listed word and stays printable ASCII
 * within 80 columns.
 */
#include "cli/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tavo {
namespace {

TEST(LoneRequest, OnlyTheWordAloneAsksForUsageOrVersion) {
  struct Case {
    const char* tail;
    LoneRequest request;
  };
  const Case cases[] = {
      {" --help", LoneRequest::Usage},
      {" -h", LoneRequest::Usage},
      {" --version", LoneRequest::Version},
      {"--help", LoneRequest::Usage},
      // Beside anything else they are what the DOS command line makes of them.
      {" --help /2", LoneRequest::None},
      {" -h ROM", LoneRequest::None},
      {" --version --help", LoneRequest::None},
      {" -h ", LoneRequest::None},
      // The design's own help and near misses stay file names or options.
      {" /?", LoneRequest::None},
      {" /H", LoneRequest::None},
      {" -H", LoneRequest::None},
      {" --HELP", LoneRequest::None},
      {" -help", LoneRequest::None},
      {"", LoneRequest::None},
  };
  for (const Case& c : cases) EXPECT_EQ(loneRequest(c.tail), c.request) << '"' << c.tail << '"';
}

TEST(UsageText, NamesEveryOptionTheWiringTheSettingsAndTheExitStatuses) {
  const std::string text(usageText());
  const char* words[] = {"tavo [[path\\]filename[.ext]]", "/type", "/n", "/R", "/D", "/E", "/F",
                         "/?", "/H", "/A", "--help", "-h", "--version", "16|2716", "27010",
                         "TAVO_COM1", "TAVO_COM4", "sim:REPORT", "/dev/serial/by-id/",
                         "rfc2217://HOST:PORT", "tcp://HOST:PORT", ",dsr=dtr", "tavo.set",
                         "Exit status", "130",
                         // /? keeps its design: it needs an image, and the shell may expand it.
                         "needs", "'/?'"};
  for (const char* word : words) EXPECT_NE(text.find(word), std::string::npos) << word;

  std::istringstream lines(text);
  std::string line;
  // getline drops the line break, so it counts neither towards the 80 columns nor as an
  // unprintable character. It also accepts a last line without one, hence the separate check after
  // the loop.
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 80u) << line;
    // Holds whether char is signed or not: a byte from 0x80 up is either negative or above 0x7E,
    // and fails both ways.
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST(VersionText, IsTheNameAndADottedVersionOnOneLine) {
  const std::string text(versionText());
  ASSERT_GT(text.size(), 6u);
  EXPECT_EQ(text.substr(0, 5), "tavo ");
  // The first character after "tavo " that is neither digit nor dot must be the final line break:
  // in "tavo 1.2\n" that is index 8 of 9 characters.
  EXPECT_EQ(text.find_first_not_of("0123456789.", 5), text.size() - 1);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace tavo
