/*
 * Drives runSequence() from a command tail to its exit, against files and a screen held in memory
 * and a serial port that records each access. Most tests go through RunFixture: they place an
 * image and a tavo.set, call run(), then compare screen rows, bytes sent, notes and the saved
 * record. A run happens inside one call, so faults and callbacks have to be set on the host or the
 * ports beforehand. run() replaces the RunState but keeps the host and the ports, so a second run
 * on the same fixture finds the tavo.set the first one left. Much of what is checked is order:
 * which refusal comes first, and when tavo.set may be replaced.
 */
#include "run/run_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/usage.h"
#include "settings/settings_record.h"
#include "support/memory_host.h"
#include "support/recording_ports.h"

namespace tavo {
namespace {

// The length is given apart from the name so that a record can contradict itself, such as
// "ROM.bin" with a length of 0. The reserved byte can be set to show that a run hands it on.
std::vector<uint8_t> settingsFile(std::string_view name, EpromType type, PortField port,
                                  uint8_t nameLength, uint8_t reserved = 0) {
  SettingsRecord r;
  std::copy(name.begin(), name.end(), r.fileName.begin());
  r.nameLength = nameLength;
  r.epromType = type;
  r.port = port;
  r.reserved = reserved;
  const RecordBytes bytes = encodeRecord(r);
  return {bytes.begin(), bytes.end()};
}
// The ordinary record, whose length agrees with its name.
std::vector<uint8_t> settingsFile(std::string_view name, EpromType type, PortField port) {
  return settingsFile(name, type, port, static_cast<uint8_t>(name.size()));
}

// The first 23 bytes of the help box's top row. Tests compare them with substr(0, 23) to tell that
// the box follows a message.
const char* kHelpTop =
    "\xDA\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4";

// The setters return the fixture so that calls can be chained. What a test does not place stays
// absent: without image() or settings() the host has no such file.
struct RunFixture {
  MemoryHost host;
  testing::RecordingPorts ports{0x2F8};  // COM2; any other address fails the test
  std::unique_ptr<RunState> state = std::make_unique<RunState>();
  // No run ends with -1 in these tests, so it shows that run() was not called.
  int status = -1;

  RunFixture& image(std::string name, size_t size) {
    std::vector<uint8_t> bytes(size);
    // The bytes follow from the position alone, so two fixtures given the same size hold the same
    // image.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    host.files[name].bytes = bytes;
    return *this;
  }
  RunFixture& settings(std::vector<uint8_t> bytes) {
    host.files["tavo.set"].bytes = std::move(bytes);
    return *this;
  }
  RunFixture& run(std::string tail) {
    host.tail = std::move(tail);
    // A new state for each run, as a new start of the program would have; what carries over is on
    // the host's disk.
    state = std::make_unique<RunState>();
    status = runSequence(host, ports, *state).status;
    return *this;
  }
  std::vector<std::string> rows() const { return host.transcript(); }
  // at() throws for a row that was not printed, which fails the test instead of reading past the
  // end.
  std::string row(size_t i) const { return rows().at(i); }
  bool sentAnything() const { return !ports.sent.empty(); }
};

TEST(RunSequence, NothingSavedAndNothingTypedReportsTheMissingImageOnly) {
  RunFixture f;
  f.run("");
  EXPECT_EQ(f.rows(), std::vector<std::string>{"Error reading binary file: file does not exist"});
  EXPECT_EQ(f.host.exit, RunExit::Failed);
  EXPECT_EQ(f.status, 1);
  // The image is looked for before the port is touched, so a missing one ends the run without a
  // single register access.
  EXPECT_TRUE(f.ports.accesses.empty());
}

TEST(RunSequence, UnreadableSettingsEndEveryRunWithTheirMessageOnly) {
  // An empty line, help, a contradiction and an illegal option all end alike, because tavo.set is
  // read before any of them is acted on.
  for (const char* tail : {"", " /?", " ROM /2 /16", " /x"}) {
    RunFixture f;
    f.image("ROM.bin", 100).settings(settingsFile("ROM.bin", 1, kCom2));
    // The record itself is good. Being read-only is enough to make the run treat tavo.set as
    // unreadable.
    f.host.files["tavo.set"].readOnly = true;
    f.run(tail);
    EXPECT_EQ(f.rows(), std::vector<std::string>{"Error reading settings file TAVO.SET"}) << tail;
    EXPECT_EQ(f.host.exit, RunExit::Failed);
    EXPECT_TRUE(f.ports.accesses.empty());
  }
}

TEST(RunSequence, EmptyImageEndsEveryRunSilently) {
  for (const char* tail : {" ROM /16 /2", " /R", " /D", " /E", " /F", " /?"}) {
    RunFixture f;
    // The image exists but has no bytes, which is a different end from a missing file: no message
    // on the screen, even for help and for commands that send no image.
    f.image("ROM.bin", 0).settings(settingsFile("ROM.bin", 1, kCom2));
    f.run(tail);
    EXPECT_TRUE(f.rows().empty()) << tail;
    EXPECT_EQ(f.host.exit, RunExit::Failed) << tail;
    EXPECT_TRUE(f.ports.accesses.empty()) << tail;
    // The screen stays empty; one note says why the run ended.
    EXPECT_EQ(f.host.notes,
              std::vector<std::string>{"image file \"ROM.bin\" is empty: nothing to load or check"})
        << tail;
  }
}

TEST(RunSequence, MissingImageEndsCommandsAfterItsMessage) {
  for (const char* tail : {" /R", " /D", " /E", " /F", " /?"}) {
    RunFixture f;
    // None of these tails names an image. The name comes from tavo.set, so a saved file that has
    // since gone stops commands and help too.
    f.settings(settingsFile("GONE.bin", 1, kCom2));
    f.run(tail);
    EXPECT_EQ(f.rows(), std::vector<std::string>{"Error reading binary file: file does not exist"});
    EXPECT_TRUE(f.ports.accesses.empty());
  }
}

TEST(RunSequence, ChecksComeInTheirOrder) {
  struct Case {
    const char* what;
    size_t imageSize;
    std::vector<uint8_t> settings;
    std::string tail;
    bool dsr;
    std::string message;
  };
  // The first entry has two faults at once: 2049 bytes are one more than a 2716 holds, and DSR is
  // off. The length must win. The port value 0x2F8 is COM2's address, yet the record's port field
  // does not accept it. The "absent" entry shows that even help needs the emulator to answer.
  const Case cases[] = {
      {"too long before absent", 2049, settingsFile("ROM.bin", 1, kCom2), "", false,
       "Error: file too long for defined type of eprom"},
      {"no port", 100, settingsFile("ROM.bin", 1, 0), "", true, "Error: serial port not defined"},
      {"port field not a COM port", 100, settingsFile("ROM.bin", 1, 0x2F8), "", true,
       "Error: serial port not defined"},
      {"absent", 100, settingsFile("ROM.bin", 1, kCom2), " /?", false,
       "Error: emulator not connected to defined serial port"},
      {"name without length", 100, settingsFile("ROM.bin", 1, kCom2, 0), " /R", true,
       "Error: filename not defined"},
      {"no type", 100, settingsFile("ROM.bin", 0, kCom2), "", true,
       "Error: EPROM type not defined"},
      {"damaged type", 100, settingsFile("ROM.bin", 200, kCom2), " /R", true,
       "Error: EPROM type not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    f.image("ROM.bin", c.imageSize).settings(c.settings);
    f.ports.dsr = c.dsr;
    f.run(c.tail);
    // One row of message and ten of help box make 11. The assertion stops here because the rows
    // are read next.
    ASSERT_GE(f.rows().size(), 11u);
    EXPECT_EQ(f.row(0), c.message);
    EXPECT_EQ(f.row(1).substr(0, 23), kHelpTop);
    EXPECT_EQ(f.host.exit, RunExit::Failed);
    EXPECT_FALSE(f.sentAnything());
    // A refused run leaves the saved record as it was, damaged values included.
    EXPECT_EQ(f.host.files["tavo.set"].bytes, c.settings);
  }
}

TEST(RunSequence, HelpWithEverythingInPlaceShowsTheBoxAndSendsNothing) {
  RunFixture f;
  const auto saved = settingsFile("ROM27.bin", 5, kCom2);
  f.image("ROM27.bin", 20000).settings(saved);
  f.run(" /?");
  // The box alone, with no message row above it, so its file row is row 8 here and row 9 in the
  // tests that print an error first.
  ASSERT_EQ(f.rows().size(), 10u);
  EXPECT_EQ(f.row(8).substr(0, 17), "\xB3 File: ROM27.bin");
  // The size has a field five characters wide; a size of 0 shows there as four spaces and a digit.
  EXPECT_EQ(f.row(8).substr(50, 5), "20000");
  EXPECT_EQ(f.host.exit, RunExit::Done);
  EXPECT_EQ(f.status, 0);
  EXPECT_FALSE(f.sentAnything());
  EXPECT_EQ(f.ports.registerWrites.size(), 2u);  // the probe's MCR writes only
  EXPECT_EQ(f.host.files["tavo.set"].bytes, saved);
}

TEST(RunSequence, StandAloneCommandUsesTheSavedPortAndPrintsNothing) {
  RunFixture f;
  const auto saved = settingsFile("ROM27.bin", 5, kCom2);
  f.image("ROM27.bin", 20000).settings(saved);
  f.run(" /E");
  EXPECT_TRUE(f.rows().empty());
  // A command goes out as a pair, the byte and its complement: 0x05 and 0xFF - 0x05 = 0xFA.
  EXPECT_EQ(f.ports.sent, (std::vector<uint8_t>{0x05, 0xFA}));
  EXPECT_EQ(f.host.exit, RunExit::Done);
  EXPECT_EQ(f.host.files["tavo.set"].bytes, saved);
}

TEST(RunSequence, ParseErrorShowsMergedFieldsTypedValuesFirst) {
  RunFixture f;
  f.image("ROM27.bin", 20000).settings(settingsFile("ROM27.bin", 5, kCom3));
  // /2 is read before /x stops the parse, so the typed port is already held when the saved fields
  // fill in the rest.
  f.run(" /2 /x");
  EXPECT_EQ(f.row(0), "Error in command line: illegal parameter(s)");
  EXPECT_EQ(f.row(9).substr(8, 9), "ROM27.bin");
  EXPECT_EQ(f.row(9).substr(50, 5), "20000");
  EXPECT_EQ(f.row(9).substr(65, 5), "27256");
  EXPECT_EQ(f.row(9)[76], '2');  // typed COM2 wins over the saved COM3
  // A parse error ends the run before the probe, so no register is read or written.
  EXPECT_TRUE(f.ports.accesses.empty());
}

TEST(RunSequence, ParseErrorWithAMissingImageShowsTheMessageBelowTheBox) {
  RunFixture f;
  f.run(" GONE /16 /27256");
  // One message row, ten rows of box and the second message's row.
  ASSERT_EQ(f.rows().size(), 12u);
  EXPECT_EQ(f.row(0), "Error: multiple eprom definition");
  EXPECT_EQ(f.row(9).substr(8, 8), "GONE.bin");
  EXPECT_EQ(f.row(9).substr(50, 5), "    0");
  // Of the two types typed, the first is kept: /16 shows as 2716 and /27256 is what the message
  // refuses.
  EXPECT_EQ(f.row(9).substr(65, 4), "2716");
  // The cursor stands in the last column of the box's bottom row, so the message's first letter
  // lands there and the rest wraps to the next row.
  EXPECT_EQ(f.row(10).back(), 'E');
  EXPECT_EQ(f.row(11), "rror reading binary file: file does not exist");
}

TEST(RunSequence, DownloadWritesTheRecordAndARunWithoutArgumentsRepeatsIt) {
  RunFixture f;
  // A tavo.set with no bytes is accepted as one that holds no defaults, not refused as damaged.
  f.image("ROM27.bin", 20000).settings({});
  f.run(" ROM27 /27256 /2");
  EXPECT_EQ(f.host.exit, RunExit::Done);
  const std::vector<uint8_t> written = f.host.files["tavo.set"].bytes;
  EXPECT_EQ(written, settingsFile("ROM27.bin", 5, kCom2));
  ASSERT_EQ(f.rows().size(), 5u);
  EXPECT_EQ(f.row(1).substr(8, 9), "ROM27.bin");
  // One cell for each 1024 bytes the type holds: a 27256 has 32. The image of 20000 bytes fills 20
  // of them, the last block only in part, and 12 stay as dashes.
  EXPECT_EQ(f.row(3).substr(2, 20), std::string(20, '\xDB'));
  EXPECT_EQ(f.row(3).substr(22, 12), std::string(12, '-'));
  EXPECT_EQ(f.host.screen.cursor(), (CursorPos{4, 79}));
  const std::vector<uint8_t> firstLine = f.ports.sent;
  // Twelve bytes go round the image and 1030 go with each block, so 20 blocks make 20612.
  EXPECT_EQ(firstLine.size(), 12u + 20 * 1030);

  // A separate fixture given only the files: what it sends can come from tavo.set and the image
  // alone.
  RunFixture again;
  again.host.files = f.host.files;
  again.run("");
  EXPECT_EQ(again.ports.sent, firstLine);
  EXPECT_EQ(again.host.files["tavo.set"].bytes, written);
}

TEST(RunSequence, ReservedByteComesThroughAndAnotherNameLeavesNothingOfTheOld) {
  RunFixture f;
  // The old name has 22 characters and the new one 9. If the name field were not cleared, the old
  // tail would remain from byte 11 on.
  f.image("OTHER.ROM", 100).settings(settingsFile("A_MUCH_LONGER_NAME.bin", 5, kCom2, 22, 0x77));
  f.run(" OTHER.ROM");
  const auto& bytes = f.host.files["tavo.set"].bytes;
  ASSERT_EQ(bytes.size(), 86u);
  // The name field takes bytes 2 to 81, then come the length at 82, the reserved byte at 84 and
  // the type at 85. Only the name was typed, so the type and the reserved byte are the saved ones.
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 11), "OTHER.ROM");
  EXPECT_TRUE(
      std::all_of(bytes.begin() + 11, bytes.begin() + 82, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(bytes[82], 9);
  EXPECT_EQ(bytes[84], 0x77);
  EXPECT_EQ(bytes[85], 5);
}

TEST(RunSequence, ImageReadFailureAfterTheBoxSendsNothing) {
  RunFixture f;
  const auto saved = settingsFile("ROM27.bin", 5, kCom2);
  f.image("ROM27.bin", 20000).settings(saved);
  // The file can still be found and its size taken, so the run passes its checks and draws the box
  // before the read fails.
  f.host.faults.failRead.insert("ROM27.bin");
  f.run("");
  // Five rows of download box, then the message on a row of its own.
  ASSERT_EQ(f.rows().size(), 6u);
  EXPECT_EQ(f.row(5), "Error reading file");
  EXPECT_FALSE(f.sentAnything());
  EXPECT_EQ(f.ports.registerWrites.size(), 2u);  // the probe only: the line was not set up
  EXPECT_EQ(f.host.files["tavo.set"].bytes, saved);
  EXPECT_EQ(f.host.exit, RunExit::Failed);
}

TEST(RunSequence, FailedSettingsWriteAfterADownloadStillSucceeds) {
  RunFixture f;
  f.image("ROM27.bin", 2000).settings(settingsFile("ROM27.bin", 1, kCom2));
  // The image is already in the emulator when this write fails, so the run counts as done and the
  // message is all that tells.
  f.host.faults.failWrite.insert("tavo.set");
  f.run("");
  EXPECT_EQ(f.host.exit, RunExit::Done);
  // The message starts at column 79 of the box's bottom row, where the download left the cursor.
  EXPECT_EQ(f.row(4).back(), 'E');
  EXPECT_EQ(f.row(5), "rror writing settings file TAVO.SET");
  EXPECT_EQ(f.ports.sent.size(), 12u + 2 * 1030);
}

TEST(RunSequence, LostLineOrSignalDuringADownloadLeavesTavoSetAlone) {
  for (PortStatus status : {PortStatus::LineLost, PortStatus::Interrupted}) {
    RunFixture f;
    const auto saved = settingsFile("ROM27.bin", 5, kCom2);
    f.image("ROM27.bin", 20000).settings(saved);
    f.ports.onByte = [&](size_t sent) {
      // The whole download is 20612 bytes, so the status changes at byte 5000 in the middle of the
      // fifth block.
      if (sent == 5000) f.ports.statusToReport = status;
    };
    f.run("");
    EXPECT_EQ(f.host.files["tavo.set"].bytes, saved);
    if (status == PortStatus::LineLost) {
      EXPECT_EQ(f.host.exit, RunExit::Failed);
      EXPECT_EQ(f.row(4).back(), 'E');  // the message follows the box at column 79
      EXPECT_EQ(f.row(5), "rror: emulator not connected to defined serial port");
      EXPECT_EQ(f.row(6).substr(0, 23), kHelpTop);
    } else {
      EXPECT_EQ(f.host.exit, RunExit::Interrupted);
      // A signal adds no message: the five rows of the box are all there is.
      EXPECT_EQ(f.rows().size(), 5u);
    }
  }
}

// tavo.set takes its new record only once the closing pairs have left the
// line: it is made ready while they drain, and a line lost or a signal in
// that last drain leaves the old file as it was, with nothing left open and
// no settings message, even where the new record could not have been kept.
TEST(RunSequence, TavoSetIsReplacedOnlyOnceTheLastPairHasLeftTheLine) {
  struct Case {
    const char* what;
    // The status the port reports once the last drain is over; none means that the line stays
    // good.
    std::optional<PortStatus> inLastDrain;
    std::string_view fault;  // "write" or "commit" on tavo.set, or none
    RunExit exit;
    bool replaced;
    // The sixth row lacks the message's first letter, which stands at the end of the row above.
    const char* row5;
  };
  // The entries with "no room" have two failures at once. The line's loss or the signal must
  // decide the end, and the settings message must not appear. A refused replacement after a good
  // drain still ends as done, since the download itself was complete.
  const Case cases[] = {
      {"done", std::nullopt, "", RunExit::Done, true, ""},
      {"line lost", PortStatus::LineLost, "", RunExit::Failed, false,
       "rror: emulator not connected to defined serial port"},
      {"signal", PortStatus::Interrupted, "", RunExit::Interrupted, false, ""},
      {"line lost, no room", PortStatus::LineLost, "write", RunExit::Failed, false,
       "rror: emulator not connected to defined serial port"},
      {"signal, no room", PortStatus::Interrupted, "write", RunExit::Interrupted, false, ""},
      {"replace refused", std::nullopt, "commit", RunExit::Done, false,
       "rror writing settings file TAVO.SET"},
  };
  constexpr size_t kAllBytes = 12 + 2 * 1030;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    const auto saved = settingsFile("ROM27.bin", 5, kCom2, 9, 0x5A);
    f.image("ROM27.bin", 2000).settings(saved);
    if (c.inLastDrain) {
      // The change is tied to the drain that follows the last byte, so the earlier drains in the
      // pauses do not set it off.
      f.ports.statusAfterDrain = c.inLastDrain;
      f.ports.statusAfterBytes = kAllBytes;
    }
    if (c.fault == "write") f.host.faults.failWrite.insert("tavo.set");
    if (c.fault == "commit") f.host.faults.failCommit.insert("tavo.set");
    std::vector<size_t> drainedAtCommit;
    // The list of drains is copied at the moment of the commit. Read after the run, it could not
    // tell a drain before the commit from one after it.
    f.host.onCommit = [&](const std::string&) { drainedAtCommit = f.ports.drainedAt; };
    // The typed type makes the new record differ from the saved one in its type, so the bytes show
    // which of the two is in place.
    f.run(" /2716");  // a 2716 now, where tavo.set says 27256
    EXPECT_EQ(f.host.exit, c.exit);
    EXPECT_EQ(f.ports.sent.size(), kAllBytes);
    EXPECT_EQ(f.ports.drainedAt.back(), kAllBytes);
    // A prepared record that is given up must be closed too, not just left uncommitted.
    EXPECT_EQ(f.host.openHandles(), 0);
    if (c.replaced) {
      EXPECT_EQ(f.host.files["tavo.set"].bytes, settingsFile("ROM27.bin", 1, kCom2, 9, 0x5A));
      ASSERT_FALSE(drainedAtCommit.empty());
      EXPECT_EQ(drainedAtCommit.back(), kAllBytes) << "replaced before the line was idle";
    } else {
      EXPECT_EQ(f.host.files["tavo.set"].bytes, saved);
    }
    // Some ends print only five rows, and row(5) would throw for them.
    EXPECT_EQ(f.rows().size() > 5 ? f.row(5) : "", c.row5);
  }
}

// The end of a download, in its order: the last batch handed to the line at
// once, the new tavo.set made ready on the disk while it leaves, the drain,
// and only then the new record in the old one's place.
TEST(RunSequence, TavoSetIsMadeReadyWhileTheLastBatchLeavesAndPutInPlaceAfterTheDrain) {
  RunFixture f;
  // 2048 bytes fill a 2716 exactly, giving two whole blocks and 12 + 2 * 1030 = 2072 bytes in all.
  f.image("ROM.bin", 2048);
  std::vector<std::string> steps;
  f.ports.onStep = [&](std::string_view step) {
    // The ports' steps and the host's go into one list, which is what makes their order across the
    // two visible. The count says how many bytes had been sent by then.
    steps.push_back(std::string(step) + " at " + std::to_string(f.ports.sent.size()));
  };
  f.host.onPrepare = [&](const std::string& name) { steps.push_back("prepare " + name); };
  f.host.onCommit = [&](const std::string& name) { steps.push_back("commit " + name); };
  f.run(" ROM.bin /2716 /2");
  EXPECT_EQ(f.host.exit, RunExit::Done);
  // The probe's wait, the two pauses, then the end.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"drain at 0", "drain at 2", "drain at 8", "hand over at 2072",
                                      "prepare tavo.set", "drain at 2072", "commit tavo.set"}));
}

TEST(RunSequence, LostLineDuringACommandIsReported) {
  RunFixture f;
  f.image("ROM27.bin", 100).settings(settingsFile("ROM27.bin", 5, kCom2));
  f.ports.onByte = [&](size_t) { f.ports.statusToReport = PortStatus::LineLost; };
  f.run(" /F");
  // A command draws no download box, so the message starts on the first row.
  EXPECT_EQ(f.row(0), "Error: emulator not connected to defined serial port");
  EXPECT_EQ(f.host.exit, RunExit::Failed);
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// Given alone, they answer before anything else of the run: even a tavo.set
// that every run refuses and a missing image do not stand in their way.
TEST(RunSequence, HelpAndVersionAloneAnswerOnStandardOutputAndNothingElse) {
  struct Case {
    const char* tail;
    std::string_view output;
  };
  const Case cases[] = {
      {" --help", usageText()}, {" -h", usageText()}, {" --version", versionText()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    RunFixture f;
    f.settings(settingsFile("ROM.bin", 1, kCom2));
    // In other runs this alone ends everything with the settings message, so passing shows that
    // tavo.set was not needed.
    f.host.files["tavo.set"].readOnly = true;
    f.run(c.tail);
    // The text goes to standard output and not to the DOS screen, whose rows must stay empty.
    EXPECT_EQ(f.host.output, c.output);
    EXPECT_TRUE(f.rows().empty());
    EXPECT_TRUE(f.host.notes.empty());
    EXPECT_EQ(f.status, 0);
    EXPECT_TRUE(f.ports.accesses.empty());
  }
}

// Their text is the job: where it cannot be written, the run fails.
TEST(RunSequence, HelpAndVersionThatCannotBeWrittenEndAsAFailedRun) {
  for (const char* tail : {" --help", " --version"}) {
    SCOPED_TRACE(tail);
    RunFixture f;
    f.host.outputFails = true;
    f.run(tail);
    EXPECT_EQ(f.host.exit, RunExit::Failed);
    EXPECT_EQ(f.status, 1);
    // The reason goes into a note, as standard output is the very thing that failed.
    EXPECT_EQ(f.host.notes, std::vector<std::string>{"standard output could not be written"});
    EXPECT_TRUE(f.ports.accesses.empty());
  }
}

// A path as the shell writes it goes all the way: the download, and tavo.set
// keeping the name in DOS form. One that names no file keeps the DOS message
// and gets a second note.
TEST(RunSequence, APathAsTheShellWritesItIsDownloadedAndKeptInDosForm) {
  RunFixture f;
  // The host keeps the file under its DOS path. The typed "./roms/MONITOR" has to lose its "./",
  // turn its slash and gain ".bin" to match it.
  f.image("roms\\MONITOR.bin", 100);
  f.run(" ./roms/MONITOR /2716 /2");
  EXPECT_EQ(f.host.exit, RunExit::Done);
  EXPECT_TRUE(f.sentAnything());
  // The record has the DOS form, so a later run without arguments finds the same image.
  EXPECT_EQ(f.host.files["tavo.set"].bytes, settingsFile("roms\\MONITOR.bin", 1, kCom2));

  RunFixture missing;
  missing.run(" ./roms/MONITOR /2716 /2");
  EXPECT_EQ(missing.row(0), "Error: can't accept command /R|/D|/E|/F and filename");
  ASSERT_EQ(missing.host.notes.size(), 3u);  // the stop, the path, the image not found
  // The advice quotes the path in single quotes because a shell would otherwise take the backslash
  // for itself.
  EXPECT_NE(missing.host.notes[1].find("tavo 'roms\\MONITOR' /2716 /2"), std::string::npos)
      << missing.host.notes[1];
  EXPECT_FALSE(missing.sentAnything());
}

// A word the DOS command line reads stays as read ("build/a": build.bin in
// mirror mode); where that image is missing and the path names a file, a
// note says how to write it.
TEST(RunSequence, AWordReadAsUnderDosThatIsAlsoAPathToAFileIsNotedWhereTheImageIsMissing) {
  RunFixture f;
  f.image("build\\a.bin", 100);
  f.run(" build/a /2716 /2");
  // The DOS reading splits the word into the name "build" and the option /a, so the image looked
  // for is build.bin, which is absent.
  EXPECT_EQ(f.rows(), std::vector<std::string>{"Error reading binary file: file does not exist"});
  ASSERT_EQ(f.host.notes.size(), 2u);
  EXPECT_NE(f.host.notes[0].find("\"build.bin\" not found"), std::string::npos);
  EXPECT_NE(f.host.notes[1].find("tavo 'build\\a' /2716 /2"), std::string::npos) << f.host.notes[1];

  RunFixture both;
  // With build.bin present the DOS reading works and wins over the path, although build\a.bin
  // exists too. Nothing was missing, so no note is due.
  both.image("build\\a.bin", 100).image("build.bin", 200);
  both.run(" build/a /2716 /2");
  EXPECT_EQ(both.host.exit, RunExit::Done);
  EXPECT_TRUE(both.host.notes.empty());
  EXPECT_EQ(both.host.files["tavo.set"].bytes, settingsFile("build.bin", 1, kCom2));
}

TEST(RunSequence, HelpBesideOtherArgumentsIsAFileNameAsUnderDos) {
  RunFixture f;
  // With /2 beside it, --help is no longer alone: it is read as a name, gains ".bin" and is
  // reported missing, and no help text is written.
  f.run(" --help /2");
  EXPECT_EQ(f.rows(), std::vector<std::string>{"Error reading binary file: file does not exist"});
  EXPECT_TRUE(f.host.output.empty());
  ASSERT_EQ(f.host.notes.size(), 1u);
  EXPECT_NE(f.host.notes[0].find("\"--help.bin\" not found"), std::string::npos);
}

// Each run error keeps its message on the screen; one note says what it left out.
TEST(RunSequence, ANoteNamesWhatTheRunErrorLeftOut) {
  struct Case {
    const char* what;
    std::vector<uint8_t> settings;  // none when empty
    size_t imageSize;
    const char* tail;
    const char* message;  // the screen's first row
    const char* noted;
  };
  // The notes give the value behind a general message. Types 9 and 0x0123 as a port are shown as
  // saved, and the image of 3000 bytes is set against the 2048 of a 2716, which /16 selects.
  const Case cases[] = {
      {"unknown option", settingsFile("ROM.bin", 1, kCom2), 100, " /x",
       "Error in command line: illegal parameter(s)", "stops at \"/x\""},
      {"no type anywhere", {}, 100, " ROM /2", "Error: EPROM type not defined", "no EPROM type"},
      {"damaged type", settingsFile("ROM.bin", 9, kCom2), 100, "", "Error: EPROM type not defined",
       "tavo.set holds EPROM type 9"},
      {"too long",
       {},
       3000,
       " ROM /16 /2",
       "Error: file too long for defined type of eprom",
       "the image holds 3000 bytes; a 2716 holds 2048"},
      {"no port anywhere", {}, 100, " ROM /16", "Error: serial port not defined", "no serial port"},
      {"damaged port", settingsFile("ROM.bin", 1, 0x123), 100, "", "Error: serial port not defined",
       "tavo.set holds port 0x0123"},
      {"name of length 0", settingsFile("ROM.bin", 1, kCom2, 0), 100, "",
       "Error: filename not defined", "length of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    f.image("ROM.bin", c.imageSize);
    // An empty vector means that tavo.set is not created at all, so the entries with {} run with
    // no saved defaults.
    if (!c.settings.empty()) f.settings(c.settings);
    f.run(c.tail);
    EXPECT_EQ(f.row(0), c.message);
    // Exactly one: a second note would mean that another check also spoke for the same error.
    ASSERT_EQ(f.host.notes.size(), 1u);
    EXPECT_NE(f.host.notes[0].find(c.noted), std::string::npos) << f.host.notes[0];
  }
}

TEST(RunSequence, ARunThatDoesItsJobLeavesNoNote) {
  RunFixture f;
  f.image("ROM.bin", 100).run(" ROM /16 /2");
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.host.notes.empty());
  // This run has no arguments and repeats the first from the tavo.set it wrote. The notes are
  // those of both runs, so neither may have left one.
  f.run("");
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.host.notes.empty());
}

}  // namespace
}  // namespace tavo
